/*
 * Wraps the generic category's text for an errno value in an Error, lowering a leading ASCII
 * capital.
 */
#include "common/os_error.hpp"

#include <system_error>

namespace tandrel {

Error os_error(int errno_value) {
    std::string text = std::generic_category().message(errno_value);
    if (!text.empty() && text.front() >= 'A' && text.front() <= 'Z') text.front() = static_cast<char>(text.front() - 'A' + 'a');
    return Error{std::move(text)};
}

}  // namespace tandrel
