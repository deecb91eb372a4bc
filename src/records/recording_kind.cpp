/*
 * Picks a recording's title: the two pseudo ids give fixed titles and ignore the name, and other
 * ids make "Foo" into "Foo call".
 */
#include "records/recording_kind.hpp"

#include <fmt/format.h>

namespace tandrel::records {

std::string recording_title(std::string_view app_id, std::string_view app_name) {
    if (app_id == SCREEN_APP_ID) return "Screen recording";
    if (app_id == AUDIO_APP_ID) return "Audio recording";
    return fmt::format("{} call", app_name);
}

}  // namespace tandrel::records
