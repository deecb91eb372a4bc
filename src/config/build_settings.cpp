/*
 * Each setting takes its value from a preprocessor definition that the build supplies, so a
 * changed one needs a recompile.
 */
#include "config/build_settings.hpp"

namespace tandrel::config {

const std::string_view API_BASE_URL = TANDREL_API_BASE_URL;
const std::string_view SPEECH_TO_TEXT_URL = TANDREL_SPEECH_TO_TEXT_URL;
const std::string_view WEBAPP_DEFAULT_URL = TANDREL_WEBAPP_DEFAULT_URL;
const std::string_view WEBAPP_ORIGIN_PATTERN = TANDREL_WEBAPP_ORIGIN_PATTERN;
const std::string_view DEV_ORIGIN_PATTERN = TANDREL_DEV_ORIGIN_PATTERN;
#if TANDREL_DEVELOPMENT
const bool DEVELOPMENT_BUILD = true;
#else
// In #if an undefined name counts as 0, so leaving out TANDREL_DEVELOPMENT selects this branch.
const bool DEVELOPMENT_BUILD = false;
#endif
const std::string_view UPDATE_ENDPOINT = TANDREL_UPDATE_ENDPOINT;
const std::string_view UPDATE_PUBKEY = TANDREL_UPDATE_PUBKEY;

}  // namespace tandrel::config
