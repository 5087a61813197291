#include "shell/shell_restart.h"

// Placeholder bodies until the shell restart lands.
namespace nsRE {
int StopExplorer() { return 0; }
int StartExplorer() { return 0; }
}  // namespace nsRE

int FakeStartupIsDone() { return 0; }
