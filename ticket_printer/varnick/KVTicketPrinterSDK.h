/* The ticket-printer device library: C functions that drive a GEN5 ticket printer directly on its
 * serial port. Open first, close last. Results: 0 success, -14 not open or device failure;
 * TicketPrinter_OpenConnection gives 1 or 0 and TicketPrinter_GetLastErrorCode 1. Null pointers and
 * lengths of 0 or below are refused with -14 and nothing is written. */
#ifndef KVTICKETPRINTERSDK_H
#define KVTICKETPRINTERSDK_H

#include <stdint.h>
#include <wchar.h>

#define KVTP_EXPORT __attribute__((visibility("default")))
#define KVTP_FAIL (-14)
#define KVTP_STATUS_SIZE 5    /* bytes of the status block */
#define KVTP_VERSION_CHARS 20 /* room a version buffer needs, terminator included */
#define KVTP_ERROR_CHARS 7    /* characters of an error code (written without terminator) */

#ifdef __cplusplus
extern "C" {
#endif

KVTP_EXPORT int TicketPrinter_CloseConnection(void);
KVTP_EXPORT int TicketPrinter_GetEPVersion(wchar_t* version);
KVTP_EXPORT int TicketPrinter_GetLastErrorCode(wchar_t* code, int* length);
KVTP_EXPORT int TicketPrinter_GetStatus(unsigned char* status);
KVTP_EXPORT int TicketPrinter_Initialize(void);
KVTP_EXPORT int TicketPrinter_OpenConnection(void);
KVTP_EXPORT int TicketPrinter_OpenConnectionEx(uint32_t reserved1, uint32_t reserved2);
KVTP_EXPORT int TicketPrinter_TestPrint1(void);
KVTP_EXPORT int TicketPrinter_TestPrint2(void);
KVTP_EXPORT int TicketPrinter_WriteRawData(const unsigned char* data, int length);

#ifdef __cplusplus
}
#endif

#endif
