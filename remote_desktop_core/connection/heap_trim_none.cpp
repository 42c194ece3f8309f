#include "remote_desktop_core/connection/heap_trim.hpp"

namespace remote_desktop_core::connection {

void return_free_heap() {}

}  // namespace remote_desktop_core::connection
