// agent-pipe-relay PORT [PIPE]: serves the Windows agent's named pipe
// (\\.\pipe\openssh-ssh-agent unless PIPE is given) and relays every
// connection to 127.0.0.1:PORT, where the test forwards it to a real
// ssh-agent. Wine cannot reach a Unix socket from a Windows program, but
// loopback TCP works. Prints "listening" once the first pipe instance
// exists; runs until it is killed.

#include <windows.h>
#include <winsock2.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace {

void pipeToSocket(HANDLE pipe, SOCKET s) {
  char buf[16384];
  DWORD n = 0;
  while (ReadFile(pipe, buf, sizeof buf, &n, nullptr) && n > 0) {
    for (DWORD done = 0; done < n;) {
      const int w = send(s, buf + done, static_cast<int>(n - done), 0);
      if (w <= 0) return;
      done += static_cast<DWORD>(w);
    }
  }
  shutdown(s, SD_SEND);
}

void socketToPipe(SOCKET s, HANDLE pipe) {
  char buf[16384];
  for (;;) {
    const int r = recv(s, buf, sizeof buf, 0);
    if (r <= 0) return;
    for (int done = 0; done < r;) {
      DWORD w = 0;
      if (!WriteFile(pipe, buf + done, static_cast<DWORD>(r - done), &w, nullptr)) return;
      done += static_cast<int>(w);
    }
  }
}

void relay(HANDLE pipe, int port) {
  const SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<u_short>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (s != INVALID_SOCKET && connect(s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) {
    std::thread back(socketToPipe, s, pipe);
    pipeToSocket(pipe, s);
    back.join();
  }
  if (s != INVALID_SOCKET) closesocket(s);
  FlushFileBuffers(pipe);
  DisconnectNamedPipe(pipe);
  CloseHandle(pipe);
}

HANDLE newInstance(const std::wstring& name) {
  return CreateNamedPipeW(name.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT,
                          PIPE_UNLIMITED_INSTANCES, 65536, 65536, 0, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: agent-pipe-relay PORT [PIPE]\n");
    return 2;
  }
  const int port = std::atoi(argv[1]);
  std::wstring name = L"\\\\.\\pipe\\openssh-ssh-agent";
  if (argc == 3) name = std::wstring(argv[2], argv[2] + std::strlen(argv[2]));
  WSADATA wsa;
  if (WSAStartup(MAKEWORD(2, 2), &wsa) != 0) return 1;

  HANDLE pipe = newInstance(name);
  if (pipe == INVALID_HANDLE_VALUE) {
    std::fprintf(stderr, "agent-pipe-relay: CreateNamedPipe failed: %lu\n", GetLastError());
    return 1;
  }
  std::printf("listening\n");
  std::fflush(stdout);
  for (;;) {
    if (!ConnectNamedPipe(pipe, nullptr) && GetLastError() != ERROR_PIPE_CONNECTED) {
      CloseHandle(pipe);
    } else {
      std::thread(relay, pipe, port).detach();
    }
    pipe = newInstance(name);
    if (pipe == INVALID_HANDLE_VALUE) return 1;
  }
}
