// korvel: the launcher of the product's browser (see host/launcher/launcher.h).
#include <sys/stat.h>

#include <csignal>

#include "host/launcher/launcher.h"

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  // The data directory, the profile and the packages are this user's alone.
  ::umask(077);
  return korvel::launcher_main(argc, argv);
}
