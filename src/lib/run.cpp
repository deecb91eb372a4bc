#include "lib/run.hpp"

#include "config/context.hpp"
#include "diagnostics/diagnostics.hpp"
#include "lib/dispatcher.hpp"
#include "lib/run_events.hpp"
#include "platform/logind.hpp"
#include "recorder/playback.hpp"
#include "shell/app.hpp"
#include "shell/backend_choice.hpp"
#include "shell/gtk/make_backend.hpp"

#include <pthread.h>

#include <cstring>

namespace tandrel::lib {

namespace {

struct ContextJob {
    const std::function<Result<shell::Context>()>* build = nullptr;
    std::optional<Result<shell::Context>> out;
};

void* build_context(void* raw) {
    auto* job = static_cast<ContextJob*>(raw);
    try {
        job->out.emplace((*job->build)());
    } catch (const std::exception& e) {
        job->out.emplace(fail("{}", e.what()));
    }
    return nullptr;
}

}  // namespace

Program program() {
    Program parts;
    parts.context = [] { return config::generated_context(); };
    parts.foundation = program_foundation;
    parts.backend = [](const std::vector<std::string>& args) { return shell::gtk::make_backend(shell::choose_backend(args)); };
    return parts;
}

Result<Result<shell::Context>> build_on_large_stack(const std::function<Result<shell::Context>()>& build) {
    ContextJob job;
    job.build = &build;
    pthread_attr_t attributes;
    if (int error = pthread_attr_init(&attributes); error != 0) return fail("{}", std::strerror(error));
    pthread_t thread{};
    int error = pthread_attr_setstacksize(&attributes, kContextStack);
    if (error == 0) error = pthread_create(&thread, &attributes, build_context, &job);
    pthread_attr_destroy(&attributes);
    if (error != 0) return fail("{}", std::strerror(error));
    pthread_join(thread, nullptr);
    return std::move(*job.out);
}

int run(const std::vector<std::string>& args, const Program& parts) {
    // 1. TLS: OpenSSL needs no provider chosen for the process; every client verifies its peer itself.
    // 2. to 5. The shell's parts.
    shell::Builder builder;
    builder.args(args)
        .single_instance(on_second_instance, parts.runtime_dir)
        .register_asynchronous_uri_scheme(recorder::playback::kScheme, recording_scheme_handler)
        .invoke_handler(invoke_handler)
        .setup([foundation = parts.foundation](const shell::AppHandle& app) { return setup_with(app, foundation()); })
        .handle_termination_signals();

    // 6. The compiled-in context, on a thread with a large stack; nothing else runs meanwhile.
    auto built_context = build_on_large_stack(parts.context);
    if (!built_context) {
        diagnostics::write("unable to create thread with 8MiB stack");
        std::abort();
    }
    if (!*built_context) {
        diagnostics::write("could not create the compiled-in context: {}", built_context->error());
        return kContextFailed;
    }

    // 7. The application; a second launch is handed to the running instance here.
    auto backend = parts.backend(args);
    if (!backend) {
        diagnostics::write("failed to build the Tandrel application: {}", backend.error());
        return 1;
    }
    shell::Backend& shell_backend = **backend;
    auto app = builder.build(std::move(**built_context), std::move(*backend));
    if (!app) {
        diagnostics::write("failed to build the Tandrel application: {}", app.error());
        return 1;
    }
    if (app->handed_over()) return 0;
    if (parts.attach) parts.attach(app->handle(), shell_backend);

    // The login manager's sleep and shutdown, as the workspace notifications the recorder observes.
    auto power = platform::logind::PowerSignals::start();
    if (!power) diagnostics::write("sleep and power-off will not be noticed: {}", power.error());

    // 8. The event loop, to the end of the run.
    return app->run(on_run_event);
}

}  // namespace tandrel::lib
