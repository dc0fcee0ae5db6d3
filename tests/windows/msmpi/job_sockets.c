/*
 * Wraps Winsock for the job's loopback TCP connections. job_sockets_start must run before any
 * other call. new_socket gives listeners and outgoing connections the same settings. The two
 * transfer loops turn partial send and recv results into whole records.
 */
#include "job_sockets.h"

#include <string.h>
#include <windows.h>

int job_sockets_start(void) {
  WSADATA data;
  return WSAStartup(MAKEWORD(2, 2), &data) == 0;
}

static SOCKET new_socket(void) {
  SOCKET made = WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, NULL, 0, WSA_FLAG_OVERLAPPED);
  if (made == INVALID_SOCKET) return made;
  /* A rank started while this socket is open must not hold it. */
  SetHandleInformation((HANDLE)made, HANDLE_FLAG_INHERIT, 0);
  /* Records are small and answered at once: no waiting to fill a segment. */
  BOOL on = TRUE;
  setsockopt(made, IPPROTO_TCP, TCP_NODELAY, (const char*)&on, sizeof on);
  return made;
}

static struct sockaddr_in loopback(unsigned short port) {
  struct sockaddr_in address;
  memset(&address, 0, sizeof address);
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  return address;
}

SOCKET job_listen(int backlog, unsigned short* port) {
  SOCKET listener = new_socket();
  if (listener == INVALID_SOCKET) return listener;
  /* Port 0 lets the system pick a free port; getsockname then reads back which one was bound. */
  struct sockaddr_in address = loopback(0);
  int length = sizeof address;
  if (bind(listener, (struct sockaddr*)&address, sizeof address) != 0 ||
      listen(listener, backlog) != 0 ||
      getsockname(listener, (struct sockaddr*)&address, &length) != 0) {
    closesocket(listener);
    return INVALID_SOCKET;
  }
  *port = ntohs(address.sin_port);
  return listener;
}

SOCKET job_connect(unsigned short port) {
  SOCKET link = new_socket();
  if (link == INVALID_SOCKET) return link;
  struct sockaddr_in address = loopback(port);
  if (connect(link, (struct sockaddr*)&address, sizeof address) != 0) {
    closesocket(link);
    return INVALID_SOCKET;
  }
  return link;
}

int job_send_all(SOCKET link, const void* data, int length) {
  const char* next = data;
  /* send may take fewer bytes than asked, so the loop moves past what went out and sends the rest;
     a zero or negative result counts as a lost connection. */
  while (length > 0) {
    int sent = send(link, next, length, 0);
    if (sent <= 0) return 0;
    next += sent;
    length -= sent;
  }
  return 1;
}

int job_receive_all(SOCKET link, void* data, int length) {
  char* next = data;
  int received_any = 0;
  while (length > 0) {
    int received = recv(link, next, length, 0);
    /* A zero from recv is an orderly close: it is clean only if no byte of this record had arrived
       yet, otherwise the record was cut short, e.g. a close after 8 of a job_frame's 20 bytes
       returns -1. */
    if (received == 0) return received_any ? -1 : 0;
    if (received < 0) return -1;
    received_any = 1;
    next += received;
    length -= received;
  }
  return 1;
}
