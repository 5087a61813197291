// Keeps one Wine session alive for a whole run of test programs. Wine ends the prefix's services
// and its desktop process when the last program of a session ends; a program started while they
// are going down joins that session, and its first window waits for a new desktop, which waits
// in turn for the RpcSs service that the ending services.exe never starts: ten seconds and more
// before the window exists. While this process lives, the services and the desktop stay up and
// every program finds them as Windows would. It brings the desktop up, says "ready" on its
// standard output, and waits until the session is ended (wineserver -k).
#include <windows.h>

#include <cstdio>

int wmain() {
  // Wine starts its desktop process with the first call that needs the desktop, and waits for it.
  if (GetDesktopWindow() == nullptr) {
    std::fputs("no desktop window\n", stdout);
    return 1;
  }
  std::fputs("ready\n", stdout);
  std::fflush(stdout);
  Sleep(INFINITE);
  return 0;
}
