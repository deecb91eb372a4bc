/*
 * Turns manifest text into an optional release, in stages that stop at the first error.
 * read_manifest parses the JSON, fills in the version, notes and date, then takes one url and
 * signature pair through read_entry, which hands the address to check_archive_url. The comparison
 * with the running version comes last. check_archive_url keeps no state and also serves callers
 * that hold an address already, such as the download.
 */
#include "updater/manifest.hpp"

#include "common/json_parse.hpp"
#include "common/json_reader.hpp"

#include <boost/url/parse.hpp>

namespace tandrel::updater {
namespace {

// Longer texts than these are refused: no real manifest comes near them.
constexpr std::size_t kMaxUrl = 4096;
constexpr std::size_t kMaxSignature = 8192;

struct Entry {
    std::string url;
    std::string signature;
};

// Serves both the platform's own object and the top level, so one set of rules covers the two
// places. The signature is only measured here; its form is first read when the archive is
// verified.
Result<Entry> read_entry(const json::ObjectReader& object) {
    auto url = object.get<std::string>("url");
    if (!url) return std::move(url).error();
    auto signature = object.get<std::string>("signature");
    if (!signature) return std::move(signature).error();
    if (url->size() > kMaxUrl) return object.locate(Error{"\"url\" is too long"});
    if (signature->empty() || signature->size() > kMaxSignature) {
        return object.locate(Error{"\"signature\" must be a signature text"});
    }
    auto checked = check_archive_url(*url);
    if (!checked) return object.locate(checked.error());
    return Entry{std::move(*url), std::move(*signature)};
}

}  // namespace

// Adjacent literals join at compile time, for example "linux" and "-x86_64", so the returned view
// stays valid for the whole run.
std::string_view platform_key() {
#if defined(__APPLE__)
#define TANDREL_OS "darwin"
#elif defined(__linux__)
#define TANDREL_OS "linux"
#else
#define TANDREL_OS "unknown"
#endif
#if defined(__aarch64__)
    return TANDREL_OS "-aarch64";
#elif defined(__x86_64__)
    return TANDREL_OS "-x86_64";
#else
    return TANDREL_OS "-unknown";
#endif
#undef TANDREL_OS
}

Result<void> check_archive_url(std::string_view url) {
    auto parsed = boost::urls::parse_absolute_uri(url);
    // A path right after the host must start with "/": "http://127.0.0.1.example/" is not read as host
    // "127.0.0.1" with the path ".example/".
    if (!parsed || !parsed->has_authority() || parsed->encoded_host().empty() ||
        (!parsed->encoded_path().empty() && !parsed->encoded_path().starts_with('/'))) {
        return fail("\"url\" must be an absolute address");
    }
    const auto scheme = parsed->scheme_id();
    if (scheme == boost::urls::scheme::https) return ok();
    if (scheme == boost::urls::scheme::http) {
        // The host excludes the port, so localhost with port 8080 passes. It is compared as
        // written: "LOCALHOST" or a percent-encoded spelling is refused.
        const std::string_view host = parsed->encoded_host();
        if (host == "127.0.0.1" || host == "localhost") return ok();
        return fail("\"url\" must be an https address");
    }
    return fail("\"url\" must be an https address");
}

Result<std::optional<Release>> read_manifest(std::string_view text, std::string_view platform, const Version& running) {
    if (text.size() > kMaxManifest) return fail("the manifest is too long");
    auto parsed = json::parse_strict(text);
    if (!parsed) return std::move(parsed).error();
    auto top = json::ObjectReader::of(*parsed, "the manifest");
    if (!top) return std::move(top).error();

    Release release;
    auto version = top->get<std::string>("version");
    if (!version) return std::move(version).error();
    auto semver = parse_version(*version);
    if (!semver) return std::move(semver).error().context("\"version\"");
    release.version = std::move(*version);
    release.parsed = std::move(*semver);

    auto notes = top->get_nullable<std::string>("notes");
    if (!notes) return std::move(notes).error();
    release.notes = std::move(*notes);
    auto pub_date = top->get_nullable<UtcTime>("pub_date");
    if (!pub_date) return std::move(pub_date).error();
    release.pub_date = *pub_date;

    std::optional<Entry> entry;
    if (top->has("platforms")) {
        auto platforms = top->object("platforms");
        if (!platforms) return std::move(platforms).error();
        if (platforms->has(platform)) {
            auto mine = platforms->object(platform);
            if (!mine) return std::move(mine).error();
            // A bad entry here ends the reading with its error; there is no falling back to the
            // top-level pair.
            auto read = read_entry(*mine);
            if (!read) return std::move(read).error();
            entry = std::move(*read);
        }
    }
    // One of the two names is enough to try the top level, so a url without its signature is an
    // error rather than no offer. Once the platform's entry is found, this pair is not looked at,
    // even if malformed.
    if (!entry && (top->has("url") || top->has("signature"))) {
        auto read = read_entry(*top);
        if (!read) return std::move(read).error();
        entry = std::move(*read);
    }
    if (!entry) return std::optional<Release>{};
    // An equal version offers nothing either: with 1.4.0 running, 1.4.0 and 1.3.9 give none, while
    // 1.4.1 goes on. Because this follows read_entry, a bad address is an error even in an older
    // manifest.
    if (!(release.parsed > running)) return std::optional<Release>{};
    release.url = std::move(entry->url);
    release.signature = std::move(entry->signature);
    return std::optional<Release>{std::move(release)};
}

}  // namespace tandrel::updater
