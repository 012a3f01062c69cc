/* Uses the ring's interface from C: this file compiling as C is the check. */
#include "VelmoraMicRing/vl_mic_ring.h"

size_t vl_mic_ring_test_size_from_c(uint32_t capacity, uint32_t channels) {
    vl_mic_ring ring = {0};
    (void)vl_mic_ring_fill(&ring);
    return vl_mic_ring_size(capacity, channels);
}
