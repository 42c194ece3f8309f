#pragma once

namespace remote_desktop_core::connection {

// Hands the heap's free pages back to the system, as far as the allocator allows. A session's
// pictures and buffers leave large freed stretches behind that the allocator would otherwise
// keep. Blocking (it walks every arena): call it on the blocking pool. A no-op where the
// allocator has no such call.
void return_free_heap();

}  // namespace remote_desktop_core::connection
