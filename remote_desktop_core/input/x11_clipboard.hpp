#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "remote_desktop_core/input/clipboard.hpp"

namespace remote_desktop_core::input {

struct X11ClipboardOptions {
  std::string display;  // empty: the DISPLAY environment variable
  // How long a call waits for the X server, or for the other program: the selection's owner
  // when reading, for its answer and for each piece of a text in pieces; a requestor, for it to
  // take each piece of our text.
  std::chrono::milliseconds reply_timeout{2000};
  // How long reading a text in pieces may take in all.
  std::chrono::milliseconds transfer_timeout{30000};
};

// The CLIPBOARD selection of an X server, as UTF-8 text.
//
// X keeps no clipboard contents of its own: the owner of the selection hands its text to every
// client that asks. So this clipboard owns a connection and an invisible window, and a thread of
// its own that answers those requests (TARGETS, TIMESTAMP, UTF8_STRING, TEXT and
// text/plain;charset=utf-8) for as long as it holds the selection, that is until another client
// takes it or the clipboard is destroyed. set_text and get_text hand their work to that thread
// and wait for it. Texts of any size go both ways, those above 256 KiB in pieces (the INCR
// transfer of the conventions); a program that stops taking or sending pieces fails a read with
// an error and is dropped from serving, without holding anything else up.
error::Result<std::unique_ptr<Clipboard>> open_x11_clipboard(
    const X11ClipboardOptions& options = {});

}  // namespace remote_desktop_core::input
