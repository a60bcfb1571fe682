// The reader of the CLIPBOARD selection over libxcb: ConvertSelection to a
// property of an input-only window, the owner's SelectionNotify, then the
// property read and deleted (ICCCM section 2.4).
#include "testsupport/x11_selection_reader.h"

#include <poll.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

namespace testsupport {

namespace {

using Clock = std::chrono::steady_clock;

// Closes the connection on every return path, including the one where connecting failed:
// xcb_connect returns an object even then, and it has to be released.
struct Disconnect {
    void operator()(xcb_connection_t *connection) const { xcb_disconnect(connection); }
};
using Connection = std::unique_ptr<xcb_connection_t, Disconnect>;

// Replies and events from xcb are allocated with malloc, so they go back through free, not delete.
struct Free {
    void operator()(void *pointer) const { std::free(pointer); }
};

// The 0 is only_if_exists: the server creates an atom that is not there yet. Each call waits for
// its reply, and a failed one gives XCB_ATOM_NONE.
xcb_atom_t internAtom(xcb_connection_t *connection, const char *name) {
    const xcb_intern_atom_cookie_t cookie =
        xcb_intern_atom(connection, 0, static_cast<std::uint16_t>(std::strlen(name)), name);
    std::unique_ptr<xcb_intern_atom_reply_t, Free> reply(
        xcb_intern_atom_reply(connection, cookie, nullptr));
    return reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
}

// The owner's answer to the conversion, or none after 10 seconds.
bool awaitSelectionNotify(xcb_connection_t *connection, xcb_window_t window, xcb_atom_t *property) {
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (Clock::now() < deadline) {
        // xcb's own queue is looked at before waiting on the descriptor, because an event already
        // read from the socket would no longer wake poll().
        std::unique_ptr<xcb_generic_event_t, Free> event(xcb_poll_for_event(connection));
        if (!event) {
            // No event can also mean a broken connection. Its descriptor may stay readable, so
            // without this check the loop could spin until the deadline.
            if (xcb_connection_has_error(connection) != 0) {
                return false;
            }
            pollfd descriptor{xcb_get_file_descriptor(connection), POLLIN, 0};
            poll(&descriptor, 1, 100);
            continue;
        }
        // The top bit marks an event sent by another client, which is how a selection owner
        // answers: 159 & 0x7f is 31, XCB_SELECTION_NOTIFY.
        if ((event->response_type & 0x7f) == XCB_SELECTION_NOTIFY) {
            const auto *notify =
                reinterpret_cast<const xcb_selection_notify_event_t *>(event.get());
            if (notify->requestor == window) {
                *property = notify->property;
                return true;
            }
        }
    }
    return false;
}

}  // namespace

// Gives one byte count per read, in order, with 0 for a read that failed or found nothing. No
// display gives nullopt, while a count of zero or less gives an empty vector.
std::optional<std::vector<std::size_t>> read_x11_clipboard(int times) {
    Connection connection(xcb_connect(nullptr, nullptr));
    if (!connection || xcb_connection_has_error(connection.get()) != 0) {
        return std::nullopt;
    }
    xcb_connection_t *c = connection.get();
    const xcb_screen_t *screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    const xcb_window_t window = xcb_generate_id(c);
    const std::uint32_t events = XCB_EVENT_MASK_PROPERTY_CHANGE;
    // An input-only window must have depth 0 and border 0. The property events it selects are
    // taken off the queue and dropped by awaitSelectionNotify.
    xcb_create_window(c, XCB_COPY_FROM_PARENT, window, screen->root, 0, 0, 1, 1, 0,
                      XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK,
                      &events);
    const xcb_atom_t clipboard = internAtom(c, "CLIPBOARD");
    const xcb_atom_t utf8 = internAtom(c, "UTF8_STRING");
    const xcb_atom_t target = internAtom(c, "BV_PASTED");
    std::vector<std::size_t> counts;
    for (int read = 0; read < times; ++read) {
        xcb_convert_selection(c, window, clipboard, utf8, target, XCB_CURRENT_TIME);
        // Requests are buffered, so without the flush the owner would not be asked and the wait
        // would run out.
        xcb_flush(c);
        xcb_atom_t property = XCB_ATOM_NONE;
        if (!awaitSelectionNotify(c, window, &property) || property == XCB_ATOM_NONE) {
            counts.push_back(0);
            continue;
        }
        // The 1 deletes the property once it is read to its end, leaving the name free for the
        // next round. The limit counts 4-byte units: 65536 of them are 262144 bytes.
        const xcb_get_property_cookie_t cookie =
            xcb_get_property(c, 1, window, property, XCB_GET_PROPERTY_TYPE_ANY, 0, 1u << 16);
        std::unique_ptr<xcb_get_property_reply_t, Free> reply(
            xcb_get_property_reply(c, cookie, nullptr));
        if (!reply) {
            counts.push_back(0);
            continue;
        }
        const int length = xcb_get_property_value_length(reply.get());
        counts.push_back(length > 0 ? static_cast<std::size_t>(length) : 0);
        if (length > 0) {
            // The pasted text is wiped before the reply is freed; a plain memset there could be
            // optimised away.
            explicit_bzero(xcb_get_property_value(reply.get()), static_cast<std::size_t>(length));
        }
    }
    xcb_destroy_window(c, window);
    xcb_flush(c);
    return counts;
}

// Exit status: 0 when every read brought bytes, 1 when one did not, 2 for wrong arguments, 77
// without a display. Counts of 5 and 0 print "5 0" and exit with 1.
int read_clipboard_main(int argc, char **argv) {
    if (argc != 3 || std::strcmp(argv[1], "--read-clipboard") != 0) {
        std::fprintf(stderr, "usage: %s --read-clipboard TIMES\n", argc > 0 ? argv[0] : "reader");
        return 2;
    }
    const int times = std::atoi(argv[2]);
    const auto counts = read_x11_clipboard(times);
    if (!counts) {
        std::fprintf(stderr, "no X display\n");
        return 77;
    }
    // Zero reads must not pass as success, and atoi turns text that is no number into 0.
    bool all = !counts->empty();
    std::string line;
    for (std::size_t count : *counts) {
        line += (line.empty() ? "" : " ") + std::to_string(count);
        all = all && count > 0;
    }
    std::printf("%s\n", line.c_str());
    return all ? 0 : 1;
}

}  // namespace testsupport
