/*
 * Builds and reads a chain of errors: wrapping places the old error behind a shared pointer to
 * const and returns a new outer one, and the readers follow that pointer inward. The kind and the
 * innermost message come from the last link, the status from the first link that has one.
 */
#include "core/error.h"

namespace corvanta {

Error::Error(std::string message, ErrorKind kind, std::optional<int> status)
    : message_(std::move(message)), kind_(kind), status_(status) {}

Error Error::wrap(std::string context) const& {
    // The outer error keeps the default kind and no status.
    Error outer(std::move(context));
    outer.cause_ = std::make_shared<const Error>(*this);
    return outer;
}

Error Error::wrap(std::string context) && {
    Error outer(std::move(context));
    outer.cause_ = std::make_shared<const Error>(std::move(*this));
    return outer;
}

ErrorKind Error::kind() const noexcept {
    const Error* e = this;
    while (e->cause_) e = e->cause_.get();
    return e->kind_;
}

std::optional<int> Error::status() const noexcept {
    for (const Error* e = this; e; e = e->cause_.get())
        if (e->status_) return e->status_;
    return std::nullopt;
}

std::string Error::chain() const {
    std::string out = message_;
    for (const Error* e = cause_.get(); e; e = e->cause_.get()) {
        out += ": ";
        out += e->message_;
    }
    return out;
}

const std::string& Error::innermost() const noexcept {
    const Error* e = this;
    while (e->cause_) e = e->cause_.get();
    return e->message_;
}

}  // namespace corvanta
