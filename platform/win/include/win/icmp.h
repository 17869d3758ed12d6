// ICMP echo through the IP Helper interface (IcmpCreateFile, IcmpSendEcho, IcmpCloseHandle).
//
// The handle holds a raw ICMP socket when the process may open one (root, or CAP_NET_RAW), else
// the host's unprivileged ICMP datagram socket ("ping socket", allowed by the host's
// net.ipv4.ping_group_range); with neither, IcmpCreateFile fails with ERROR_ACCESS_DENIED. The
// setting ICMP_SOCKET chooses: "auto" (default), "raw", "datagram" or "none" (never a handle).
//
// IcmpSendEcho sends one echo request and waits for the reply to it (matched by identifier and
// sequence; replies to other senders are skipped). It always fills the first reply record: Status
// tells what happened (IP_SUCCESS, IP_REQ_TIMED_OUT, an unreachable or TTL status from an ICMP
// error about the request, or IP_GENERAL_FAILURE when the request could not be sent). The result
// is 1 when Status is IP_SUCCESS, otherwise 0 with the last error set to Status. The echoed data
// are copied after the record, so ReplySize must hold the record plus RequestSize bytes
// (IP_BUF_TOO_SMALL otherwise).
//
// The wait runs on the platform clock. On a clock that only moves when told (plat::ManualClock),
// a reply is waited for only a moment (up to 10 ms of real time); without one the clock is moved
// on to the end of the time-out, so that a silent address costs no real time in tests.
#pragma once

#include "win/types.h"

typedef ULONG IPAddr;  // an IPv4 address in network byte order

typedef struct ip_option_information {
  UCHAR Ttl;
  UCHAR Tos;
  UCHAR Flags;
  UCHAR OptionsSize;
  UCHAR* OptionsData;
} IP_OPTION_INFORMATION, *PIP_OPTION_INFORMATION;

typedef struct icmp_echo_reply {
  IPAddr Address;
  ULONG Status;
  ULONG RoundTripTime;
  USHORT DataSize;
  USHORT Reserved;
  PVOID Data;
  IP_OPTION_INFORMATION Options;
} ICMP_ECHO_REPLY, *PICMP_ECHO_REPLY;

#define IP_SUCCESS 0
#define IP_BUF_TOO_SMALL 11001
#define IP_DEST_NET_UNREACHABLE 11002
#define IP_DEST_HOST_UNREACHABLE 11003
#define IP_DEST_PROT_UNREACHABLE 11004
#define IP_DEST_PORT_UNREACHABLE 11005
#define IP_REQ_TIMED_OUT 11010
#define IP_BAD_REQ 11011
#define IP_TTL_EXPIRED_TRANSIT 11013
#define IP_GENERAL_FAILURE 11050

// INVALID_HANDLE_VALUE with the last error set when no ICMP socket can be opened.
HANDLE IcmpCreateFile();
BOOL IcmpCloseHandle(HANDLE IcmpHandle);
DWORD IcmpSendEcho(HANDLE IcmpHandle, IPAddr DestinationAddress, LPVOID RequestData, WORD RequestSize,
                   PIP_OPTION_INFORMATION RequestOptions, LPVOID ReplyBuffer, DWORD ReplySize, DWORD Timeout);
