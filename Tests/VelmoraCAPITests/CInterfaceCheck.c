/* The C interface as a C11 program sees it: the record layouts, the version, NULL handles, one
 * handle over secrets kept by this program, and the shared camera frame buffer's header beside
 * velmora.h. Exits 0 when every check holds. */

#include <CVelmoraCamera.h>
#include <velmora.h>

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Holds the C headers to the exact sizes, offsets and numbers that callers build on, and then runs
   the library from plain C. A layout that differs stops the build, while a failed run-time check
   is printed and counted, so one run reports several failures and the exit code sums them up. The
   run passes a picture through a frame buffer, tries null handles, and creates one client whose
   secrets live in a struct store reached through callbacks. That store must outlive the client. */
_Static_assert(offsetof(vc_header, latest) == 24 && offsetof(vc_header, slot_seq) == 32 &&
                   offsetof(vc_header, readers) == 104 && sizeof(vc_header) == 360,
               "frame buffer header layout");
_Static_assert(sizeof(velmora_host) == 8 * sizeof(void*), "velmora_host: eight pointer-sized fields");
_Static_assert(offsetof(velmora_host, context) == 0 * sizeof(void*), "context first");
_Static_assert(offsetof(velmora_host, secret_get) == 1 * sizeof(void*), "secret_get second");
_Static_assert(offsetof(velmora_host, secret_set) == 2 * sizeof(void*), "secret_set third");
_Static_assert(offsetof(velmora_host, secret_remove) == 3 * sizeof(void*), "secret_remove fourth");
_Static_assert(offsetof(velmora_host, event) == 4 * sizeof(void*), "event fifth");
_Static_assert(offsetof(velmora_host, frame) == 5 * sizeof(void*), "frame sixth");
_Static_assert(offsetof(velmora_host, camera_frame) == 6 * sizeof(void*), "camera_frame seventh");
_Static_assert(offsetof(velmora_host, log) == 7 * sizeof(void*), "log eighth");
/* C leaves the size of an enumeration to the compiler, so the 32 bits are checked and not assumed. */
_Static_assert(sizeof(velmora_event_kind) == 4 && sizeof(velmora_frame_format) == 4, "32-bit kinds");
_Static_assert(sizeof(velmora_pointer_action) == 4 && sizeof(velmora_action) == 4, "32-bit kinds");
_Static_assert(offsetof(velmora_event, kind) == 0, "event kind");
/* The kind takes 4 bytes and 4 more are padding, because an 8-byte pointer starts at a multiple of
   8. These fixed offsets therefore hold for 64-bit pointers. */
_Static_assert(offsetof(velmora_event, text) == 8, "event text");
_Static_assert(offsetof(velmora_event, code) == 16, "event code");
_Static_assert(sizeof(velmora_event) == 24, "event size");
_Static_assert(offsetof(velmora_frame, format) == 0 && offsetof(velmora_frame, width) == 4 &&
                   offsetof(velmora_frame, height) == 8,
               "frame header");
/* Height ends at 12 and padding leads to 16. Three 8-byte pointers reach 40, and three 4-byte
   strides reach 52, where frame_id begins. */
_Static_assert(offsetof(velmora_frame, planes) == 16 && offsetof(velmora_frame, strides) == 40,
               "frame planes");
_Static_assert(offsetof(velmora_frame, frame_id) == 52 && offsetof(velmora_frame, capture_us) == 56,
               "frame ids");
_Static_assert(sizeof(velmora_frame) == 64, "frame size");
_Static_assert(VELMORA_EVENT_STATUS == 1 && VELMORA_EVENT_QR_PAIRING == 20, "event kinds");
_Static_assert(VELMORA_FRAME_NV12 == 1 && VELMORA_FRAME_I420 == 2, "frame formats");
_Static_assert(VELMORA_POINTER_DOWN == 1 && VELMORA_POINTER_MOVE == 2 && VELMORA_POINTER_UP == 3, "pointer");
_Static_assert(VELMORA_ACTION_BACK == 1 && VELMORA_ACTION_SCREENSHOT == 8, "actions");
_Static_assert(VELMORA_FACING_BACK == 1 && VELMORA_FACING_FRONT == 2, "facing");
_Static_assert(VELMORA_PLACEHOLDER_STARTING == 1 && VELMORA_PLACEHOLDER_CONNECT_PHONE == 2, "placeholders");

static int failures = 0;

static void check(int condition, const char* what) {
    if (!condition) {
        fprintf(stderr, "failed: %s\n", what);
        ++failures;
    }
}

/* Secrets kept by this program: a few keys, enough for the identity. */
enum { slots = 8 };
/* One index describes one entry across the three arrays, and a null key marks a free slot. The
   store owns the keys and values. The counter lets main see that the callbacks were used. */
struct store {
    char* keys[slots];
    uint8_t* values[slots];
    size_t lengths[slots];
    int calls;
};

static int find(struct store* s, const char* key) {
    for (int i = 0; i < slots; ++i)
        if (s->keys[i] && strcmp(s->keys[i], key) == 0) return i;
    return -1;
}

/* Returns 1 with a copy of the value, 0 when the key is absent and 2 when memory runs out, so a
   failure is not mistaken for a missing secret. The copy is handed over and not freed here. */
static int32_t get(void* context, const char* key, uint8_t** out, size_t* out_len) {
    struct store* s = context;
    ++s->calls;
    int i = find(s, key);
    if (i < 0) return 0;
    *out = malloc(s->lengths[i] + 1);
    /* The spare byte keeps the request above zero: malloc(0) may return null, which would make an
       empty value look like a failure. */
    if (!*out) return 2;
    memcpy(*out, s->values[i], s->lengths[i]);
    *out_len = s->lengths[i];
    return 1;
}

static int32_t set(void* context, const char* key, const uint8_t* bytes, size_t len) {
    struct store* s = context;
    ++s->calls;
    int i = find(s, key);
    /* Runs only when the key is new, and stops at the first free slot because i is then no longer
       negative. With slots 0 and 1 taken, i becomes 2. */
    for (int j = 0; i < 0 && j < slots; ++j)
        if (!s->keys[j]) i = j;
    if (i < 0) return 1;
    /* Frees the old entry when a key is replaced. In a free slot both pointers are null, and free
       accepts that. */
    free(s->keys[i]);
    free(s->values[i]);
    s->keys[i] = malloc(strlen(key) + 1);
    s->values[i] = malloc(len + 1);
    if (!s->keys[i] || !s->values[i]) return 1;
    strcpy(s->keys[i], key);
    /* An empty value may come with a null pointer, which memcpy must not be given even for zero
       bytes. */
    if (len) memcpy(s->values[i], bytes, len);
    s->lengths[i] = len;
    return 0;
}

static void removeKey(void* context, const char* key) {
    struct store* s = context;
    ++s->calls;
    int i = find(s, key);
    if (i < 0) return;
    free(s->keys[i]);
    free(s->values[i]);
    /* Nulling the pointers frees the slot for another key and keeps later calls of free harmless.
       The old length may stay, since it is read only through a key that was found. */
    s->keys[i] = NULL;
    s->values[i] = NULL;
}

/* One picture through a buffer in this program's memory: the library exports the vc_ functions. */
static void check_frame_buffer(void) {
    check(vc_mapping_bytes() == 12445696u, "frame buffer size");
    uint8_t* mapping = calloc(1, vc_mapping_bytes());
    /* Room for two bytes per pixel at 1920 by 1080. The picture below is 2 by 1 and so takes 4
       bytes. */
    uint8_t* out = malloc(1920 * 1080 * 2);
    check(mapping != NULL && out != NULL, "frame buffer memory");
    check(vc_attach(mapping, vc_mapping_bytes()) == 0, "frame buffer attach");
    const uint8_t picture[4] = {16, 128, 235, 128};
    vc_write(mapping, picture, 2, 1, 5);
    /* Zero stands for no picture seen yet; the read moves it to 1, the number of the first
       picture. Results that are not wanted are passed as null. */
    int64_t last = 0;
    int width = 0;
    check(vc_read(mapping, out, &last, NULL, &width, NULL) == 1 && last == 1 && width == 2 &&
              memcmp(out, picture, sizeof picture) == 0,
          "frame buffer read");
    free(out);
    free(mapping);
}

int main(void) {
    check_frame_buffer();
    const char* version = velmora_version();
    check(version != NULL && strcmp(version, "0.1.0 (protocol 1-1)") == 0, "version text");
    /* The same pointer again: the text is not allocated anew for each call. */
    check(velmora_version() == version, "version pointer");

    check(velmora_connect(NULL, NULL) == -1, "int32 result for a NULL handle");
    /* The named results are the documented numbers, usable in a switch. */
    check(VELMORA_OK == 0 && VELMORA_REFUSED == -1 && VELMORA_NO_DEVICE == -2, "result names");
    check(velmora_mic_enable(NULL) == VELMORA_REFUSED, "named result for a NULL handle");
    check(velmora_paired_count(NULL) == 0, "paired_count for a NULL handle");
    check(velmora_diagnostics(NULL) == NULL, "text for a NULL handle");
    velmora_client_destroy(NULL);
    velmora_free(NULL);

    struct store secrets = {0};
    /* The fields not set below stay null, so the client has to manage without event, frame, camera
       and log callbacks. */
    velmora_host host = {0};
    host.context = &secrets;
    host.secret_get = get;
    host.secret_set = set;
    host.secret_remove = removeKey;
    check(velmora_client_create(NULL, NULL, &host) == NULL, "create without a name");
    check(velmora_client_create("computer", NULL, NULL) == NULL, "create without a host record");

    velmora_client* client = velmora_client_create("computer", NULL, &host);
    check(client != NULL, "create over this program's secrets");
    /* Looks straight into the store: creating the client must already have saved its identity
       through the set callback. */
    check(secrets.calls > 0 && find(&secrets, "identity.p256") >= 0, "identity stored with the host");
    /* Destroyed before the store is emptied, because the client's callbacks work on that memory. */
    velmora_client_destroy(client);

    for (int i = 0; i < slots; ++i) {
        free(secrets.keys[i]);
        free(secrets.values[i]);
    }
    return failures == 0 ? 0 : 1;
}
