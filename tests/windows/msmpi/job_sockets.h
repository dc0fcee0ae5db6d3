/* Loopback sockets for the job's connections, shared by mpiexec and the DLL:
 * whole records in and out, a listener on a free port, a connection to one.
 * Every socket is kept from the processes that mpiexec starts. */
#ifndef VELLASTRON_TEST_JOB_SOCKETS_H
#define VELLASTRON_TEST_JOB_SOCKETS_H

#include <winsock2.h>

/* Starts Winsock; 0 when it cannot. */
int job_sockets_start(void);

/* A listener on 127.0.0.1 at a free port, written to *port; INVALID_SOCKET
 * on failure. */
SOCKET job_listen(int backlog, unsigned short* port);

/* A connection to 127.0.0.1:port; INVALID_SOCKET on failure. */
SOCKET job_connect(unsigned short port);

/* Sends all of data; 1 when sent, 0 when the connection failed. */
int job_send_all(SOCKET link, const void* data, int length);

/* Receives exactly length bytes: 1 when received, 0 when the connection
 * ended cleanly before the first byte, -1 when it failed or ended within. */
int job_receive_all(SOCKET link, void* data, int length);

#endif
