/*
 * Keeps one shared count of live block bodies, raised when a Body is constructed and lowered when
 * it is destroyed.
 */
#include "platform/block.hpp"

#include "platform/live_objects.hpp"

namespace tandrel::platform {

LiveCounter& live_blocks() {
    static LiveCounter counter{"block"};
    return counter;
}

void count_block(bool created) {
    if (created) {
        live_blocks().created();
    } else {
        live_blocks().released();
    }
}

}  // namespace tandrel::platform
