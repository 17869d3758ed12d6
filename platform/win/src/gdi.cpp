// Device contexts and bitmap sections over the handle table; the screen's pixels come from the
// picture that the setting SCREEN_IMAGE names.
#include "win/gdi.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "win/error.h"
#include "win/kobject.h"
#include "win/settings.h"
#include "win/sysinfo.h"

namespace {

// Counts the bitmaps and device contexts that are alive, for GdiObjectCount; each constructor adds
// one and each destructor takes one away.
std::atomic<int> g_liveObjects{0};

struct Rgb {
  BYTE r, g, b;
};

// A device-independent bitmap with its palette and pixel rows. The defaults describe the 1 x 1
// monochrome stock bitmap, whose single row is padded to 4 bytes.
struct GdiBitmap : plat::KObject {
  GdiBitmap() { ++g_liveObjects; }
  ~GdiBitmap() override { --g_liveObjects; }
  int width = 1;
  int height = 1;
  bool topDown = false;
  int bpp = 1;
  size_t stride = 4;
  std::vector<RGBQUAD> colors;
  std::vector<BYTE> bits;
  HDC selectedInto = nullptr;  // under g_gdiMutex
  std::unordered_map<uint32_t, int> nearest;  // colour -> table index, filled as copies meet them

  // Bottom-up bitmaps store the last row first. For example, with height 10 and bottom-up order, y
  // = 0 maps to stored row 9, at offset 9 * stride.
  BYTE* Row(int y) { return bits.data() + size_t(topDown ? y : height - 1 - y) * stride; }

  // Palette formats read an index and look it up in the colour table. At 1 bpp the leftmost pixel
  // is the high bit, so x = 10 is byte 1, shift 5. At 4 bpp an even x is the high nibble. Direct
  // formats store blue, green, red; the default case covers 32 bpp. An index past the table reads
  // as black.
  Rgb Get(int x, int y) {
    const BYTE* row = Row(y);
    int index = 0;
    switch (bpp) {
      case 1: index = (row[x / 8] >> (7 - x % 8)) & 1; break;
      case 4: index = x % 2 ? row[x / 2] & 0x0F : row[x / 2] >> 4; break;
      case 8: index = row[x]; break;
      case 24: return Rgb{row[x * 3 + 2], row[x * 3 + 1], row[x * 3]};
      default: return Rgb{row[x * 4 + 2], row[x * 4 + 1], row[x * 4]};
    }
    if (size_t(index) >= colors.size()) return Rgb{0, 0, 0};
    return Rgb{colors[size_t(index)].rgbRed, colors[size_t(index)].rgbGreen, colors[size_t(index)].rgbBlue};
  }

  // Picks the table entry with the smallest squared RGB distance; on a tie the lower index wins,
  // and an empty table gives 0. The answer is cached per colour, so the map grows with each
  // distinct colour met. Its only caller here, Put, runs under g_gdiMutex in BitBlt.
  int Nearest(Rgb c) {
    const uint32_t key = uint32_t(c.r) << 16 | uint32_t(c.g) << 8 | c.b;
    auto it = nearest.find(key);
    if (it != nearest.end()) return it->second;
    int best = 0;
    long bestDistance = -1;
    for (size_t i = 0; i < colors.size(); ++i) {
      const long dr = long(c.r) - colors[i].rgbRed, dg = long(c.g) - colors[i].rgbGreen,
                 db = long(c.b) - colors[i].rgbBlue;
      const long d = dr * dr + dg * dg + db * db;
      if (bestDistance < 0 || d < bestDistance) {
        bestDistance = d;
        best = int(i);
      }
    }
    nearest.emplace(key, best);
    return best;
  }

  // At 1 bpp any nearest index other than 0 sets the bit. The 4-bpp case keeps the other nibble of
  // the shared byte. At 32 bpp the fourth byte is written as 0.
  void Put(int x, int y, Rgb c) {
    BYTE* row = Row(y);
    switch (bpp) {
      case 1: {
        const BYTE bit = BYTE(0x80 >> (x % 8));
        if (Nearest(c)) row[x / 8] |= bit; else row[x / 8] &= BYTE(~bit);
        break;
      }
      case 4: {
        const BYTE v = BYTE(Nearest(c));
        row[x / 2] = x % 2 ? BYTE((row[x / 2] & 0xF0) | v) : BYTE((row[x / 2] & 0x0F) | (v << 4));
        break;
      }
      case 8: row[x] = BYTE(Nearest(c)); break;
      case 24:
        row[x * 3] = c.b;
        row[x * 3 + 1] = c.g;
        row[x * 3 + 2] = c.r;
        break;
      default:
        row[x * 4] = c.b;
        row[x * 4 + 1] = c.g;
        row[x * 4 + 2] = c.r;
        row[x * 4 + 3] = 0;
        break;
    }
  }
};

// A screen context comes from GetDC; a memory context comes from CreateCompatibleDC and always
// holds a bitmap in `selected`.
struct GdiDC : plat::KObject {
  GdiDC() { ++g_liveObjects; }
  ~GdiDC() override { --g_liveObjects; }
  bool screen = false;
  HGDIOBJ selected = nullptr;  // memory contexts: the bitmap they hold
};

// Guards the links between contexts and bitmaps (selected, selectedInto), and bitmap pixels while
// BitBlt writes them.
std::mutex g_gdiMutex;

// The 1 x 1 monochrome bitmap every memory context starts with; never freed.
HGDIOBJ StockBitmap() {
  // Created once, on first use, by the static initialiser; the handle is never closed.
  static HGDIOBJ stock = [] {
    auto bmp = std::make_shared<GdiBitmap>();
    bmp->colors = {RGBQUAD{0, 0, 0, 0}, RGBQUAD{255, 255, 255, 0}};
    bmp->bits.assign(4, 0);
    // The stock bitmap takes back its own count, so GdiObjectCount reports only objects callers
    // created.
    --g_liveObjects;  // not one of the caller's objects
    return static_cast<HGDIOBJ>(plat::HandleNew(bmp));
  }();
  return stock;
}

// The picture on the screen: `width` x `height` RGB bytes.
struct Picture {
  int width = 0, height = 0;
  std::vector<BYTE> rgb;
};

// Reads one header number of a PPM file, skipping blanks and comments.
bool PpmNumber(FILE* f, long& out) {
  int c = fgetc(f);
  for (;;) {
    while (c == ' ' || c == '\t' || c == '\r' || c == '\n') c = fgetc(f);
    if (c != '#') break;
    while (c != EOF && c != '\n') c = fgetc(f);
  }
  if (c < '0' || c > '9') return false;
  long v = 0;
  while (c >= '0' && c <= '9') {
    v = v * 10 + (c - '0');
    if (v > 100000) return false;
    c = fgetc(f);
  }
  // Exactly one blank ends the last number before the pixels.
  if (c != ' ' && c != '\t' && c != '\r' && c != '\n') return false;
  out = v;
  return true;
}

// The screen's picture; false (last error set) when the setting names one that cannot be read.
bool LoadPicture(Picture& pic) {
  // An unset setting is not an error: the picture stays 0 x 0, and every screen pixel then reads
  // as black.
  const std::string path = plat::GetSetting("SCREEN_IMAGE");
  if (path.empty()) return true;
  FILE* f = std::fopen(path.c_str(), "rbe");
  if (!f) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return false;
  }
  long w = 0, h = 0, maxval = 0;
  // Only binary PPM ("P6") with a maxval of 255 is accepted, one byte per sample. Any other header
  // or a short pixel read clears the picture and sets ERROR_INVALID_DATA.
  const bool header = fgetc(f) == 'P' && fgetc(f) == '6' && PpmNumber(f, w) && PpmNumber(f, h) &&
                      PpmNumber(f, maxval) && w > 0 && h > 0 && maxval == 255;
  bool ok = header;
  if (ok) {
    pic.width = int(w);
    pic.height = int(h);
    pic.rgb.resize(size_t(w) * size_t(h) * 3);
    ok = std::fread(pic.rgb.data(), 1, pic.rgb.size(), f) == pic.rgb.size();
  }
  std::fclose(f);
  if (!ok) {
    pic = Picture();
    SetLastError(ERROR_INVALID_DATA);
  }
  return ok;
}

// Null when the handle is not a device context.
std::shared_ptr<GdiDC> DcOf(HDC h) { return plat::HandleAs<GdiDC>(static_cast<HANDLE>(h)); }

}  // namespace

// Only the whole screen (a null window) is supported. Each call makes a new context, which
// ReleaseDC must close.
HDC GetDC(HWND hWnd) {
  if (hWnd) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return nullptr;
  }
  auto dc = std::make_shared<GdiDC>();
  dc->screen = true;
  return static_cast<HDC>(plat::HandleNew(dc));
}

// Returns 0 for memory contexts, which belong to DeleteDC.
int ReleaseDC(HWND, HDC hDC) {
  auto dc = DcOf(hDC);
  if (!dc || !dc->screen) return 0;
  plat::HandleClose(static_cast<HANDLE>(hDC));
  return 1;
}

// The given hdc may be null or any context; the new one starts with the stock bitmap selected.
HDC CreateCompatibleDC(HDC hdc) {
  if (hdc && !DcOf(hdc)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  auto dc = std::make_shared<GdiDC>();
  dc->selected = StockBitmap();
  return static_cast<HDC>(plat::HandleNew(dc));
}

// Unlinks the selected bitmap so that it can be deleted or selected elsewhere; the bitmap itself
// is not freed.
BOOL DeleteDC(HDC hdc) {
  auto dc = DcOf(hdc);
  if (!dc || dc->screen) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  {
    std::lock_guard<std::mutex> lock(g_gdiMutex);
    if (auto bmp = plat::HandleAs<GdiBitmap>(static_cast<HANDLE>(dc->selected)))
      if (bmp->selectedInto == hdc) bmp->selectedInto = nullptr;
  }
  plat::HandleClose(static_cast<HANDLE>(hdc));
  return TRUE;
}

// Only uncompressed RGB layouts in plain memory are supported; hSection must be null.
HBITMAP CreateDIBSection(HDC, const BITMAPINFO* pbmi, UINT usage, void** ppvBits, HANDLE hSection, DWORD) {
  if (ppvBits) *ppvBits = nullptr;
  if (!pbmi || usage != DIB_RGB_COLORS || hSection) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  const BITMAPINFOHEADER& h = pbmi->bmiHeader;
  const int bpp = h.biBitCount;
  const long long width = h.biWidth, height = h.biHeight < 0 ? -(long long)h.biHeight : h.biHeight;
  if (h.biSize < sizeof(BITMAPINFOHEADER) || h.biPlanes != 1 || h.biCompression != DWORD(BI_RGB) ||
      (bpp != 1 && bpp != 4 && bpp != 8 && bpp != 24 && bpp != 32) || width <= 0 || height <= 0 ||
      width > 65536 || height > 65536) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  auto bmp = std::make_shared<GdiBitmap>();
  bmp->width = int(width);
  bmp->height = int(height);
  bmp->topDown = h.biHeight < 0;
  bmp->bpp = bpp;
  // Rows are padded to 32 bits. For example, width 3 at 24 bpp gives (72 + 31) / 32 * 4 = 12
  // bytes.
  bmp->stride = size_t((width * bpp + 31) / 32 * 4);
  if (bpp <= 8) {
    const size_t full = size_t(1) << bpp;
    // A biClrUsed of 0, or one not below the full size, takes the full table, e.g. 256 entries at
    // 8 bpp. The table is read right after the header, biSize bytes from pbmi.
    const size_t used = h.biClrUsed && h.biClrUsed < full ? h.biClrUsed : full;
    const RGBQUAD* table = reinterpret_cast<const RGBQUAD*>(reinterpret_cast<const BYTE*>(pbmi) + h.biSize);
    bmp->colors.assign(table, table + used);
  }
  try {
    bmp->bits.assign(bmp->stride * size_t(height), 0);
  } catch (const std::bad_alloc&) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  // The pointer stays valid for the bitmap's life, since `bits` is never resized after this.
  if (ppvBits) *ppvBits = bmp->bits.data();
  return static_cast<HBITMAP>(plat::HandleNew(bmp));
}

// A bitmap may be selected into one context at a time; selecting it again into the same context is
// allowed. The stock bitmap never records an owner, so many contexts can hold it. The previous
// handle is returned so the caller can restore it.
HGDIOBJ SelectObject(HDC hdc, HGDIOBJ h) {
  auto dc = DcOf(hdc);
  auto bmp = plat::HandleAs<GdiBitmap>(static_cast<HANDLE>(h));
  if (!dc || dc->screen || !bmp) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  std::lock_guard<std::mutex> lock(g_gdiMutex);
  if (bmp->selectedInto && bmp->selectedInto != hdc) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  HGDIOBJ old = dc->selected;
  if (auto prev = plat::HandleAs<GdiBitmap>(static_cast<HANDLE>(old))) prev->selectedInto = nullptr;
  if (h != StockBitmap()) bmp->selectedInto = hdc;
  dc->selected = h;
  return old;
}

// The stock bitmap reports success but is kept. A bitmap still selected into a context is refused.
BOOL DeleteObject(HGDIOBJ ho) {
  auto bmp = plat::HandleAs<GdiBitmap>(static_cast<HANDLE>(ho));
  if (!bmp) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (ho == StockBitmap()) return TRUE;
  {
    std::lock_guard<std::mutex> lock(g_gdiMutex);
    if (bmp->selectedInto) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return FALSE;
    }
  }
  plat::HandleClose(static_cast<HANDLE>(ho));
  return TRUE;
}

// Copies with SRCCOPY only, into a memory context, from the screen picture or another memory
// context. Source pixels outside the source read as black; target pixels outside the target are
// skipped.
BOOL BitBlt(HDC hdc, int x, int y, int cx, int cy, HDC hdcSrc, int x1, int y1, DWORD rop) {
  auto dst = DcOf(hdc);
  auto src = DcOf(hdcSrc);
  if (!dst || !src || dst->screen) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (rop != SRCCOPY || cx < 0 || cy < 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  auto target = plat::HandleAs<GdiBitmap>(static_cast<HANDLE>(dst->selected));
  if (!target) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  Picture pic;
  std::shared_ptr<GdiBitmap> source;
  int srcWidth = 0, srcHeight = 0;
  if (src->screen) {
    // The picture file is read on each blit from the screen, before the lock is taken. The
    // screen's size comes from the system metrics, so a smaller picture leaves the rest black.
    if (!LoadPicture(pic)) return FALSE;
    srcWidth = GetSystemMetrics(SM_CXSCREEN);
    srcHeight = GetSystemMetrics(SM_CYSCREEN);
  } else {
    source = plat::HandleAs<GdiBitmap>(static_cast<HANDLE>(src->selected));
    if (!source) {
      SetLastError(ERROR_INVALID_HANDLE);
      return FALSE;
    }
    srcWidth = source->width;
    srcHeight = source->height;
  }
  auto pixel = [&](int sx, int sy) -> Rgb {
    if (sx < 0 || sy < 0 || sx >= srcWidth || sy >= srcHeight) return Rgb{0, 0, 0};
    if (source) return source->Get(sx, sy);
    if (sx >= pic.width || sy >= pic.height) return Rgb{0, 0, 0};
    const BYTE* p = pic.rgb.data() + (size_t(sy) * size_t(pic.width) + size_t(sx)) * 3;
    return Rgb{p[0], p[1], p[2]};
  };
  std::lock_guard<std::mutex> lock(g_gdiMutex);
  for (int j = 0; j < cy; ++j) {
    // Sums are taken in long long so that x + i cannot overflow int before the bounds test.
    const long long ty = (long long)y + j;
    if (ty < 0 || ty >= target->height) continue;
    for (int i = 0; i < cx; ++i) {
      const long long tx = (long long)x + i;
      if (tx < 0 || tx >= target->width) continue;
      target->Put(int(tx), int(ty), pixel(int((long long)x1 + i), int((long long)y1 + j)));
    }
  }
  return TRUE;
}

int plat::GdiObjectCount() { return g_liveObjects.load(); }
