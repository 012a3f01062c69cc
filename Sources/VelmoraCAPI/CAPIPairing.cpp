// Pairing, the phone list and the connection.

#include "VelmoraCAPI/CClient.h"

using namespace velmora;

extern "C" {

int32_t velmora_pair_with_code(velmora_client* p, const char*) {
    return entry("pair_with_code", p, -1, [](CClient&) { return -1; });
}

int32_t velmora_pair_with_qr(velmora_client* p) {
    return entry("pair_with_qr", p, -1, [](CClient&) { return -1; });
}

void velmora_pair_cancel(velmora_client* p) {
    entry("pair_cancel", p, [](CClient&) {});
}

int32_t velmora_qr(const char*, uint8_t**) {
    return -1;
}

void velmora_answer_code(velmora_client* p, int32_t) {
    entry("answer_code", p, [](CClient&) {});
}

int64_t velmora_paired_count(velmora_client* p) {
    return entry("paired_count", p, int64_t{0}, [](CClient&) { return int64_t{0}; });
}

char* velmora_paired_id(velmora_client* p, int64_t) {
    return entry("paired_id", p, static_cast<char*>(nullptr),
                 [](CClient&) { return static_cast<char*>(nullptr); });
}

char* velmora_paired_name(velmora_client* p, int64_t) {
    return entry("paired_name", p, static_cast<char*>(nullptr),
                 [](CClient&) { return static_cast<char*>(nullptr); });
}

int32_t velmora_connect(velmora_client* p, const char*) {
    return entry("connect", p, -1, [](CClient&) { return -1; });
}

void velmora_disconnect(velmora_client* p) {
    entry("disconnect", p, [](CClient&) {});
}

void velmora_forget(velmora_client* p, const char*) {
    entry("forget", p, [](CClient&) {});
}

int32_t velmora_set_phone_address(velmora_client* p, const char*) {
    return entry("set_phone_address", p, -1, [](CClient&) { return -1; });
}

} // extern "C"
