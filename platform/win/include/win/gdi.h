// The graphics calls a screen capture needs: the screen's device context, memory contexts,
// device-independent bitmap sections and the copy between them.
//
// The machine has one screen of GetSystemMetrics(SM_CXSCREEN) x SM_CYSCREEN pixels, which is
// also the whole virtual screen (origin 0,0). What it shows comes from the setting SCREEN_IMAGE:
// a host file in binary PPM form ("P6", 8 bits per channel), read at every copy from the screen
// and drawn from the top-left corner. Pixels the picture does not cover, and the whole screen
// when the setting is unset, are black. A picture that cannot be read makes the copy fail.
//
// A copy into a bitmap with a colour table stores, for every pixel, the table entry nearest to
// its colour (squared distance; the lowest index among equals).
#pragma once

#include "win/types.h"

typedef struct HDC__* HDC;
typedef struct HBITMAP__* HBITMAP;
typedef void* HGDIOBJ;

typedef struct tagRGBQUAD {
  BYTE rgbBlue;
  BYTE rgbGreen;
  BYTE rgbRed;
  BYTE rgbReserved;
} RGBQUAD;

typedef struct tagBITMAPINFOHEADER {
  DWORD biSize;
  LONG biWidth;
  LONG biHeight;  // negative: rows run top-down
  WORD biPlanes;
  WORD biBitCount;
  DWORD biCompression;
  DWORD biSizeImage;
  LONG biXPelsPerMeter;
  LONG biYPelsPerMeter;
  DWORD biClrUsed;  // 0: the full table of the bit count
  DWORD biClrImportant;
} BITMAPINFOHEADER, *PBITMAPINFOHEADER, *LPBITMAPINFOHEADER;

typedef struct tagBITMAPINFO {
  BITMAPINFOHEADER bmiHeader;
  RGBQUAD bmiColors[1];  // the colour table follows the header
} BITMAPINFO, *PBITMAPINFO, *LPBITMAPINFO;

#define BI_RGB 0L
#define DIB_RGB_COLORS 0
#define SRCCOPY 0x00CC0020u

// The screen's context for a null window; other windows have none here (ERROR_INVALID_WINDOW_HANDLE).
HDC GetDC(HWND hWnd);
// 1 when the screen context was released.
int ReleaseDC(HWND hWnd, HDC hDC);
// A memory context holding a 1 x 1 monochrome bitmap until another is selected.
HDC CreateCompatibleDC(HDC hdc);
BOOL DeleteDC(HDC hdc);
// An uncompressed section of 1, 4, 8, 24 or 32 bits per pixel, planes 1, width and height not 0;
// `*ppvBits` receives its rows (each padded to 4 bytes), zero-filled. Only DIB_RGB_COLORS and no
// file mapping (hSection null). Bit counts up to 8 take their colour table from `pbmi`.
HBITMAP CreateDIBSection(HDC hdc, const BITMAPINFO* pbmi, UINT usage, void** ppvBits, HANDLE hSection,
                         DWORD offset);
// Selects a bitmap into a memory context; returns the one it held, or null (a bitmap is selected
// into one context at a time).
HGDIOBJ SelectObject(HDC hdc, HGDIOBJ h);
// Frees a bitmap; FALSE while it is selected into a context.
BOOL DeleteObject(HGDIOBJ ho);
// SRCCOPY of cx x cy pixels from (x1, y1) of the source to (x, y) of a memory context's bitmap;
// the part outside the destination bitmap is left out.
BOOL BitBlt(HDC hdc, int x, int y, int cx, int cy, HDC hdcSrc, int x1, int y1, DWORD rop);

namespace plat {
// Device contexts and bitmaps that exist now (tests look for leaks).
int GdiObjectCount();
}  // namespace plat
