// Installs the process logger as start-up does and writes three events, one of a foreign target.
#include "remote_desktop_core/log/log.hpp"

int main() {
  using namespace remote_desktop_core::log;
  if (!install()) return 2;
  if (install()) return 3;  // a second install must fail
  Target{"remote_desktop_core::connection"}.info("Session disconnected");
  Target{"gst"}.error("foreign");
  Target{"remote_desktop_app::commands::connection"}.debug("debug line");
  return 0;
}
