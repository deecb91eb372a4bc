#pragma once

// Why a capture did not start, and what a start answers.

#include <string>
#include <variant>

namespace tandrel::capture {

struct CaptureError {
    enum class Kind {
        NotAuthorized,  // screen recording is not allowed
        NoWindow,       // the call application has no window that qualifies
        Other,          // anything else; the text says what
    };
    Kind kind = Kind::Other;
    std::string text;

    static CaptureError not_authorized() { return {Kind::NotAuthorized, {}}; }
    static CaptureError no_window() { return {Kind::NoWindow, {}}; }
    static CaptureError other(std::string text) { return {Kind::Other, std::move(text)}; }

    friend bool operator==(const CaptureError&, const CaptureError&) = default;
};

// "not authorized", "no call window", or the text.
std::string describe(const CaptureError& error);

}  // namespace tandrel::capture
