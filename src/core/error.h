#pragma once
// Error values: a message with an optional chain of causes, outermost first.

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace corvanta {

// What produced an error, for callers that treat some failures differently (resends, set-asides).
enum class ErrorKind {
    Message,  // a message of the program's own
    Connect,  // the request was not sent or its reply not read: connection error
    Timeout,  // the request or its reply did not complete in time
    Status,   // the server answered with an error status; see status()
    Json,     // a reply or a file that is not JSON or not of the expected shape
    Io,       // the file system or another system service refused
};

class Error {
public:
    explicit Error(std::string message, ErrorKind kind = ErrorKind::Message,
                   std::optional<int> status = std::nullopt);

    // A new error whose message is `context` and whose cause is this error.
    [[nodiscard]] Error wrap(std::string context) const&;
    [[nodiscard]] Error wrap(std::string context) &&;

    const std::string& message() const noexcept { return message_; }
    const Error* cause() const noexcept { return cause_.get(); }
    // The kind of the innermost error: a context added on the way up does not hide a time-out.
    ErrorKind kind() const noexcept;
    // The HTTP status code carried anywhere in the chain.
    std::optional<int> status() const noexcept;

    // The message and its causes joined by ": ", outermost first.
    std::string chain() const;
    // The message of the innermost cause alone.
    const std::string& innermost() const noexcept;

private:
    std::string message_;
    ErrorKind kind_;
    std::optional<int> status_;
    std::shared_ptr<const Error> cause_;
};

template <class T = void>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string message, ErrorKind kind = ErrorKind::Message) {
    return std::unexpected<Error>(Error(std::move(message), kind));
}
inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }

}  // namespace corvanta
