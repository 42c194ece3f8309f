#include "remote_desktop_core/input/x11_clipboard.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "remote_desktop_core/platform/x_display.hpp"
#include "remote_desktop_core/platform/x_owners.hpp"

namespace remote_desktop_core::input {
namespace {

using error::CoreError;
using platform::XDisplay;
using platform::XPtr;
using platform::XWindow;
using Clock = std::chrono::steady_clock;

// An eventfd, closed with its owner.
class EventFd {
 public:
  EventFd() = default;
  explicit EventFd(int fd) : fd_(fd) {}
  ~EventFd() {
    if (fd_ >= 0)
      close(fd_);
  }
  EventFd(const EventFd&) = delete;
  EventFd& operator=(const EventFd&) = delete;
  EventFd& operator=(EventFd&& other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
  }
  int get() const { return fd_; }

 private:
  int fd_ = -1;
};

// The largest piece of text we write at once; a longer one goes in pieces (INCR), as toolkits do.
constexpr std::size_t PIECE_BYTES = 256 * 1024;

class X11Clipboard final : public Clipboard {
 public:
  X11Clipboard() = default;
  ~X11Clipboard() override;
  X11Clipboard(const X11Clipboard&) = delete;
  X11Clipboard& operator=(const X11Clipboard&) = delete;

  error::Result<void> open(const X11ClipboardOptions& options);
  error::Result<std::string> get_text() override;
  error::Result<void> set_text(std::string_view text) override;

 private:
  // One call handed to the thread; `outcome` is set by the thread under mutex_.
  struct Request {
    std::optional<std::string> text;  // set_text's text; nothing for get_text
    std::optional<error::Result<std::string>> outcome;
  };

  // Our text on its way to a requestor in pieces (INCR): the next piece goes once the requestor
  // has deleted the property, the end is an empty piece.
  struct Transfer {
    Window requestor;
    Atom property;
    Atom type;
    std::shared_ptr<const std::string> text;
    std::size_t offset = 0;
    Clock::time_point deadline;  // for the requestor to take the piece
  };

  // A window property as read, deleted once read whole.
  struct Property {
    Atom type = 0;
    int format = 0;
    std::string bytes;  // format 8 only
  };

  error::Result<std::string> submit(Request& request);
  void run();
  void wake();
  // Reads events until one satisfies `wanted` or `timeout` runs out; every other event is handled
  // as usual meanwhile.
  std::optional<XEvent> wait_for(const std::function<bool(const XEvent&)>& wanted,
                                 std::chrono::milliseconds timeout);
  // How long poll() may sleep before a transfer's deadline: -1 for no limit.
  int poll_limit_ms(std::optional<Clock::time_point> until) const;
  void handle(const XEvent& event);
  void answer(const XSelectionRequestEvent& request);
  void send_next_piece(Transfer& transfer);
  // Forgets the transfers whose requestor stopped taking pieces, and `done` when given.
  void drop_transfers(const Transfer* done = nullptr);
  error::Result<std::string> take_ownership(const std::string& text);
  error::Result<std::string> read_owner_text();
  error::Result<std::string> read_pieces();
  error::Result<Property> read_property();
  error::CoreError failure(std::string detail);

  std::unique_ptr<XDisplay> display_;
  std::chrono::milliseconds reply_timeout_{};
  std::chrono::milliseconds transfer_timeout_{};
  XWindow window_;  // destroying it gives up the selection
  Atom clipboard_ = 0;
  Atom targets_ = 0;
  Atom timestamp_ = 0;
  Atom utf8_ = 0;
  Atom text_ = 0;
  Atom text_plain_ = 0;
  Atom incr_ = 0;
  Atom transfer_ = 0;  // our property for reading the owner's text and for server timestamps
  std::size_t piece_bytes_ = 0;

  // The thread's own state.
  bool owned_ = false;
  std::shared_ptr<const std::string> owned_text_;
  Time owned_since_ = CurrentTime;
  std::vector<Transfer> transfers_;

  EventFd wake_fd_;
  std::mutex mutex_;
  std::condition_variable done_;
  std::deque<Request*> requests_;
  bool stopping_ = false;
  bool running_ = false;
  std::thread thread_;
};

error::Result<void> X11Clipboard::open(const X11ClipboardOptions& options) {
  auto display = XDisplay::open(options.display, CoreError::input);
  if (!display)
    return display.error();
  display_ = std::move(*display);
  reply_timeout_ = options.reply_timeout;
  transfer_timeout_ = options.transfer_timeout;
  Display* dpy = display_->get();

  window_ = XWindow(dpy, XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), 0, 0, 1, 1, 0, 0, 0));
  XSelectInput(dpy, window_.get(), PropertyChangeMask);
  clipboard_ = XInternAtom(dpy, "CLIPBOARD", False);
  targets_ = XInternAtom(dpy, "TARGETS", False);
  timestamp_ = XInternAtom(dpy, "TIMESTAMP", False);
  utf8_ = XInternAtom(dpy, "UTF8_STRING", False);
  text_ = XInternAtom(dpy, "TEXT", False);
  text_plain_ = XInternAtom(dpy, "text/plain;charset=utf-8", False);
  incr_ = XInternAtom(dpy, "INCR", False);
  transfer_ = XInternAtom(dpy, "REMOTE_DESKTOP_SELECTION", False);
  // Requests carry a header; what is left of the largest request holds a piece, at most
  // PIECE_BYTES: no request nears the server's limit, and a requestor reads at its own pace.
  const long max_units =
      XExtendedMaxRequestSize(dpy) ? XExtendedMaxRequestSize(dpy) : XMaxRequestSize(dpy);
  piece_bytes_ = std::min(PIECE_BYTES, static_cast<std::size_t>(max_units) * 4 - 64);
  if (auto e = display_->check("XCreateSimpleWindow"); !e)
    return e;

  wake_fd_ = EventFd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (wake_fd_.get() < 0)
    return CoreError::input(fmt::format("eventfd: {}", std::strerror(errno)));
  running_ = true;
  thread_ = std::thread([this] { run(); });
  return {};
}

X11Clipboard::~X11Clipboard() {
  if (thread_.joinable()) {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake();
    thread_.join();
  }
}

void X11Clipboard::wake() {
  const std::uint64_t one = 1;
  (void)!write(wake_fd_.get(), &one, sizeof one);
}

error::Result<std::string> X11Clipboard::submit(Request& request) {
  std::unique_lock lock(mutex_);
  if (!running_)
    return CoreError::input(std::string(XDisplay::LOST));
  requests_.push_back(&request);
  wake();
  done_.wait(lock, [&] { return request.outcome.has_value(); });
  return std::move(*request.outcome);
}

error::Result<void> X11Clipboard::set_text(std::string_view text) {
  Request request{std::string(text), std::nullopt};
  auto outcome = submit(request);
  if (!outcome)
    return outcome.error();
  return {};
}

error::Result<std::string> X11Clipboard::get_text() {
  Request request{std::nullopt, std::nullopt};
  return submit(request);
}

void X11Clipboard::run() {
  Display* dpy = display_->get();
  for (;;) {
    while (XPending(dpy) > 0 && !display_->lost()) {
      XEvent event;
      XNextEvent(dpy, &event);
      handle(event);
    }
    std::deque<Request*> batch;
    {
      std::lock_guard lock(mutex_);
      if (stopping_ || display_->lost())
        break;
      batch.swap(requests_);
    }
    for (Request* request : batch) {
      auto outcome = request->text ? take_ownership(*request->text) : read_owner_text();
      std::lock_guard lock(mutex_);
      request->outcome = std::move(outcome);
      done_.notify_all();
    }
    if (!batch.empty())
      continue;  // events may have arrived meanwhile
    drop_transfers();
    pollfd fds[2] = {{ConnectionNumber(dpy), POLLIN, 0}, {wake_fd_.get(), POLLIN, 0}};
    poll(fds, 2, poll_limit_ms(std::nullopt));
    std::uint64_t count = 0;
    (void)!read(wake_fd_.get(), &count, sizeof count);
  }
  // Stopped, or the connection is gone: every caller still waiting, and every later one, fails.
  std::lock_guard lock(mutex_);
  running_ = false;
  for (Request* request : requests_) {
    request->outcome = error::Result<std::string>(CoreError::input(std::string(XDisplay::LOST)));
  }
  requests_.clear();
  done_.notify_all();
}

std::optional<XEvent> X11Clipboard::wait_for(const std::function<bool(const XEvent&)>& wanted,
                                             std::chrono::milliseconds timeout) {
  Display* dpy = display_->get();
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    while (XPending(dpy) > 0 && !display_->lost()) {
      XEvent event;
      XNextEvent(dpy, &event);
      if (wanted(event))
        return event;
      handle(event);
    }
    drop_transfers();
    if (display_->lost() || Clock::now() >= deadline)
      return std::nullopt;
    pollfd fd{ConnectionNumber(dpy), POLLIN, 0};
    poll(&fd, 1, poll_limit_ms(deadline));
  }
}

int X11Clipboard::poll_limit_ms(std::optional<Clock::time_point> until) const {
  for (const Transfer& t : transfers_) {
    if (!until || t.deadline < *until)
      until = t.deadline;
  }
  if (!until)
    return -1;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(*until - Clock::now());
  return static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0));
}

void X11Clipboard::handle(const XEvent& event) {
  if (event.type == SelectionRequest) {
    answer(event.xselectionrequest);
  } else if (event.type == SelectionClear && event.xselectionclear.selection == clipboard_) {
    // Transfers under way finish with the text they started with.
    owned_ = false;
    owned_text_.reset();
  } else if (event.type == PropertyNotify && event.xproperty.state == PropertyDelete) {
    drop_transfers();  // a requestor that asks after its time-out is too late
    for (Transfer& t : transfers_) {
      if (t.requestor == event.xproperty.window && t.property == event.xproperty.atom) {
        send_next_piece(t);
        break;
      }
    }
  }
}

void X11Clipboard::answer(const XSelectionRequestEvent& request) {
  Display* dpy = display_->get();
  XEvent reply{};
  reply.xselection.type = SelectionNotify;
  reply.xselection.display = dpy;
  reply.xselection.requestor = request.requestor;
  reply.xselection.selection = request.selection;
  reply.xselection.target = request.target;
  reply.xselection.property = None;
  reply.xselection.time = request.time;

  // Requests made before we took the selection are refused, as the conventions ask.
  const bool ours = owned_ && request.selection == clipboard_ &&
                    (request.time == CurrentTime || request.time >= owned_since_);
  // Old clients name no property: the target is the property then.
  const Atom property = request.property != None ? request.property : request.target;
  if (ours && request.target == targets_) {
    const Atom offered[] = {targets_, timestamp_, utf8_, text_, text_plain_};
    XChangeProperty(dpy, request.requestor, property, XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(offered), std::size(offered));
    reply.xselection.property = property;
  } else if (ours && request.target == timestamp_) {
    const long since = static_cast<long>(owned_since_);
    XChangeProperty(dpy, request.requestor, property, XA_INTEGER, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&since), 1);
    reply.xselection.property = property;
  } else if (ours && (request.target == utf8_ || request.target == text_ ||
                      request.target == text_plain_)) {
    const Atom type = request.target == text_ ? utf8_ : request.target;
    if (owned_text_->size() <= piece_bytes_) {
      XChangeProperty(dpy, request.requestor, property, type, 8, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(owned_text_->data()),
                      static_cast<int>(owned_text_->size()));
    } else {
      // The requestor deleting the property asks for each piece: we watch its window for that.
      XSelectInput(dpy, request.requestor, PropertyChangeMask);
      const long size = static_cast<long>(owned_text_->size());
      XChangeProperty(dpy, request.requestor, property, incr_, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(&size), 1);
      transfers_.push_back(
          {request.requestor, property, type, owned_text_, 0, Clock::now() + reply_timeout_});
    }
    reply.xselection.property = property;
  }
  XSendEvent(dpy, request.requestor, False, NoEventMask, &reply);
  // A requestor that went away meanwhile is no failure of ours, and takes no pieces.
  if (!display_->check("XSendEvent") && !transfers_.empty() &&
      transfers_.back().requestor == request.requestor && transfers_.back().property == property) {
    drop_transfers(&transfers_.back());
  }
}

void X11Clipboard::send_next_piece(Transfer& t) {
  const std::size_t size = std::min(piece_bytes_, t.text->size() - t.offset);
  XChangeProperty(display_->get(), t.requestor, t.property, t.type, 8, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(t.text->data() + t.offset),
                  static_cast<int>(size));
  const bool written = display_->check("XChangeProperty").has_value();
  // The empty piece that ends the transfer needs no answer.
  if (!written || size == 0) {
    drop_transfers(&t);
    return;
  }
  t.offset += size;
  t.deadline = Clock::now() + reply_timeout_;
}

void X11Clipboard::drop_transfers(const Transfer* done) {
  const auto now = Clock::now();
  std::vector<Window> ended;
  std::erase_if(transfers_, [&](const Transfer& t) {
    const bool over = &t == done || t.deadline <= now;
    if (over)
      ended.push_back(t.requestor);
    return over;
  });
  for (const Window requestor : ended) {
    const bool busy = std::any_of(transfers_.begin(), transfers_.end(),
                                  [&](const Transfer& t) { return t.requestor == requestor; });
    if (!busy)
      XSelectInput(display_->get(), requestor, NoEventMask);
  }
  if (!ended.empty())
    (void)display_->check("XSelectInput");  // a requestor that is gone has no events to stop
}

error::Result<std::string> X11Clipboard::take_ownership(const std::string& text) {
  Display* dpy = display_->get();
  // The selection is taken with a server timestamp: appending nothing to a property of our
  // window makes the server report the current time.
  XChangeProperty(dpy, window_.get(), transfer_, XA_STRING, 8, PropModeAppend, nullptr, 0);
  XFlush(dpy);
  auto stamp = wait_for(
      [&](const XEvent& e) {
        return e.type == PropertyNotify && e.xproperty.window == window_.get() &&
               e.xproperty.atom == transfer_;
      },
      reply_timeout_);
  if (!stamp)
    return failure("no timestamp from the X server");
  const Time now = stamp->xproperty.time;
  XSetSelectionOwner(dpy, clipboard_, window_.get(), now);
  const Window owner = XGetSelectionOwner(dpy, clipboard_);
  if (auto e = display_->check("XSetSelectionOwner"); !e)
    return e.error();
  if (owner != window_.get())
    return display_->fail("the X server did not hand over CLIPBOARD");
  owned_ = true;
  owned_text_ = std::make_shared<const std::string>(text);
  owned_since_ = now;
  return std::string();
}

error::Result<std::string> X11Clipboard::read_owner_text() {
  Display* dpy = display_->get();
  // The server's word, not owned_: another client may have taken the selection a moment ago and
  // its SelectionClear be still on the way.
  if (owned_ && XGetSelectionOwner(dpy, clipboard_) == window_.get())
    return *owned_text_;
  XDeleteProperty(dpy, window_.get(), transfer_);
  XConvertSelection(dpy, clipboard_, utf8_, transfer_, window_.get(), CurrentTime);
  XFlush(dpy);
  auto notified = wait_for(
      [&](const XEvent& e) {
        return e.type == SelectionNotify && e.xselection.requestor == window_.get() &&
               e.xselection.selection == clipboard_;
      },
      reply_timeout_);
  if (!notified) {
    return failure(
        fmt::format("the CLIPBOARD owner did not answer within {} ms", reply_timeout_.count()));
  }
  if (notified->xselection.property == None)
    return display_->fail("the clipboard holds no text");
  auto property = read_property();
  if (!property)
    return property.error();
  if (property->type == incr_)
    return read_pieces();
  if (property->type != utf8_ || property->format != 8) {
    const XPtr<char> name(XGetAtomName(dpy, property->type));
    return display_->fail(
        fmt::format("the clipboard's text came as {}", name ? name.get() : "None"));
  }
  return std::move(property->bytes);
}

// The owner writes each piece once we have deleted the one before (reading deletes it), the
// INCR announcement first; an empty piece ends the text.
error::Result<std::string> X11Clipboard::read_pieces() {
  const auto end = Clock::now() + transfer_timeout_;
  std::string text;
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - Clock::now());
    auto written = wait_for(
        [&](const XEvent& e) {
          return e.type == PropertyNotify && e.xproperty.window == window_.get() &&
                 e.xproperty.atom == transfer_ && e.xproperty.state == PropertyNewValue;
        },
        std::min(reply_timeout_, std::max(left, std::chrono::milliseconds(0))));
    if (!written) {
      if (Clock::now() >= end) {
        return failure(fmt::format("the CLIPBOARD owner's text did not arrive within {} ms",
                                   transfer_timeout_.count()));
      }
      return failure(
          fmt::format("the CLIPBOARD owner stopped sending its text after {} bytes", text.size()));
    }
    auto piece = read_property();
    if (!piece)
      return piece.error();
    if (piece->type != utf8_ || piece->format != 8)
      return display_->fail("the clipboard's text came in pieces that are no UTF8_STRING");
    if (piece->bytes.empty())
      return text;
    text += piece->bytes;
  }
}

error::Result<X11Clipboard::Property> X11Clipboard::read_property() {
  // A read deletes the property only once nothing of it is left after the part read.
  constexpr long READ_UNITS = 1 << 20;
  Property out;
  long offset = 0;
  unsigned long after = 0;
  do {
    int format = 0;
    unsigned long count = 0;
    unsigned char* data = nullptr;
    const int status =
        XGetWindowProperty(display_->get(), window_.get(), transfer_, offset, READ_UNITS, True,
                           AnyPropertyType, &out.type, &format, &count, &after, &data);
    const XPtr<unsigned char> owner(data);
    if (status != Success || !data) {
      if (auto e = display_->check("XGetWindowProperty"); !e)
        return e.error();
      return display_->fail("the clipboard's text could not be read");
    }
    out.format = format;
    if (format == 8)
      out.bytes.append(reinterpret_cast<const char*>(data), count);
    offset += static_cast<long>(count * static_cast<unsigned long>(format) / 32);
  } while (after > 0 && out.format == 8);
  return out;
}

// The X error or the lost connection that explains a wait that ran out, else `detail`.
error::CoreError X11Clipboard::failure(std::string detail) {
  if (auto x_error = display_->take_error())
    return display_->fail(*x_error);
  return display_->fail(std::move(detail));
}

}  // namespace

error::Result<std::unique_ptr<Clipboard>> open_x11_clipboard(const X11ClipboardOptions& options) {
  auto clipboard = std::make_unique<X11Clipboard>();
  if (auto opened = clipboard->open(options); !opened)
    return opened.error();
  return std::unique_ptr<Clipboard>(std::move(clipboard));
}

}  // namespace remote_desktop_core::input
