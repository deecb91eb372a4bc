#pragma once

// A headless application for tests: built from a context, started on the test thread (which becomes the
// main thread) and driven through its backend.

#include "runtime/clock.hpp"
#include "runtime/runtime.hpp"
#include "shell/app.hpp"
#include "shell/headless/headless_backend.hpp"

#include <brotli/encode.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace tandrel::shell::testing {

// Compresses `bytes` the way the build embeds pages; the storage lives for the whole test program.
inline EmbeddedAsset embed(std::string key, const std::string& bytes) {
    static std::vector<std::unique_ptr<std::vector<unsigned char>>> storage;
    static std::vector<std::unique_ptr<std::string>> keys;
    auto packed = std::make_unique<std::vector<unsigned char>>(BrotliEncoderMaxCompressedSize(bytes.size()) + 16);
    std::size_t size = packed->size();
    BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, bytes.size(),
                          reinterpret_cast<const std::uint8_t*>(bytes.data()), &size, packed->data());
    packed->resize(size);
    keys.push_back(std::make_unique<std::string>(std::move(key)));
    storage.push_back(std::move(packed));
    return EmbeddedAsset{*keys.back(), {storage.back()->data(), storage.back()->size()}, bytes.size()};
}

struct HeadlessApp {
    headless::HeadlessBackend* backend = nullptr;
    std::optional<App> app;
    std::optional<Result<void>> started;  // what App::start answered

    AppHandle handle() const { return app->handle(); }
    std::size_t pump() { return backend->pump(); }
    PageAnswer call(const std::string& window, const std::string& command, nlohmann::json args = nlohmann::json::object(),
                    std::optional<PageOrigin> origin = std::nullopt) {
        auto answer = backend->invoke(window, command, std::move(args), std::move(origin));
        backend->pump_until([&] { return answer.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
        return answer.get();
    }
};

struct HeadlessParts {
    InvokeHandler invoke;
    SetupStep setup;
    RunEventHook hook;
    headless::Options options;
    std::vector<std::pair<std::string, UriSchemeHandler>> schemes;
    // The runtime the shell makes itself (real clock) instead of one on a virtual clock.
    bool default_runtime = false;
    // Whether start_headless checks that the start succeeded.
    bool expect_started = true;
    std::optional<runtime::Duration> shutdown_limit;
};

inline HeadlessApp start_headless(Context context, HeadlessParts parts = {}) {
    auto backend = std::make_unique<headless::HeadlessBackend>(std::move(parts.options));
    HeadlessApp out;
    out.backend = backend.get();
    Builder builder;
    builder.args({"tandrel"}).invoke_handler(std::move(parts.invoke)).setup(std::move(parts.setup));
    if (!parts.default_runtime) {
        builder.runtime(std::make_shared<runtime::Runtime>(runtime::VirtualClock::create(), runtime::RuntimeOptions{1, 1}));
    }
    if (parts.shutdown_limit) builder.shutdown_limit(*parts.shutdown_limit);
    for (auto& [scheme, handler] : parts.schemes) builder.register_asynchronous_uri_scheme(scheme, std::move(handler));
    auto built = builder.build(std::move(context), std::move(backend));
    EXPECT_TRUE(built.has_value()) << (built ? "" : built.error().message);
    out.app.emplace(std::move(*built));
    out.started = out.app->start(std::move(parts.hook));
    if (parts.expect_started) {
        EXPECT_TRUE(out.started->has_value()) << out.started->error().message;
    }
    out.pump();
    return out;
}

}  // namespace tandrel::shell::testing
