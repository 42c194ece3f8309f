#include "remote_desktop_core/connection/heap_trim.hpp"

#include <malloc.h>

namespace remote_desktop_core::connection {

void return_free_heap() {
  malloc_trim(0);
}

}  // namespace remote_desktop_core::connection
