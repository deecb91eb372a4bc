/*
 * Keeps one process-wide hook in an atomic pointer, which reached() calls with its point; while
 * none is set, reached() does nothing.
 */
#include "upload/write_points.hpp"

#include <atomic>

namespace tandrel::upload {
namespace {
std::atomic<WritePointHook> g_hook{nullptr};
}  // namespace

void reached(WritePoint point) {
    if (const WritePointHook hook = g_hook.load(std::memory_order_acquire)) hook(point);
}

void set_write_point_hook(WritePointHook hook) { g_hook.store(hook, std::memory_order_release); }

}  // namespace tandrel::upload
