/*
 * Escapes in a single pass into a separate string, so the ampersands it writes are never escaped
 * again.
 */
#include "platform/notification_text.h"

namespace corvanta::platform {

std::string escape_notification_markup(std::string_view text) {
    std::string out;
    // Only a lower bound: each escaped character grows to four to six.
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '\'': out += "&apos;"; break;
            case '"': out += "&quot;"; break;
            default: out += c;
        }
    }
    return out;
}

}  // namespace corvanta::platform
