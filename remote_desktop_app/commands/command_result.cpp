#include "remote_desktop_app/commands/command_result.hpp"

#include <stdexcept>

namespace remote_desktop_app::commands {

void throw_exception_from_error(const CommandError& error, const boost::source_location&) {
  throw std::logic_error("value() of a refused command: " + error.text());
}

}  // namespace remote_desktop_app::commands
