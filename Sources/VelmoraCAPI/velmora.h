/*
 * velmora.h - the C interface of libvelmora-capi.
 *
 * One opaque handle per desktop client, one record of host callbacks given at creation, and
 * functions whose names begin with velmora_. Plain C: compiles as C11 and as C++.
 *
 * Rules every function follows
 * ----------------------------
 * - The handle is the first argument. A NULL handle, and a handle whose destruction has begun, is
 *   answered without any work: functions with an int32_t result return -1, functions returning a
 *   string or a buffer return NULL, velmora_paired_count returns 0, functions without a result return
 *   at once. velmora_version, velmora_free, velmora_qr and velmora_remove_left_over_folders take no
 *   handle.
 * - int32_t results (named below: VELMORA_OK, VELMORA_REFUSED, VELMORA_NO_DEVICE): 0 is success (or
 *   a started task); -1 is a NULL handle, a missing argument, one that does not parse, or a
 *   refusal; -2 a missing Linux device where a function says so. No other value is returned.
 * - Strings passed in are NUL-terminated UTF-8, read only during the call (an invalid sequence
 *   becomes U+FFFD); buffers passed in with a length are copied during the call.
 * - Strings and buffers returned (as the result or through an out-parameter) are malloc'd, belong
 *   to the caller and are released with velmora_free. NULL means nothing to return.
 *   velmora_version is the one exception.
 * - Pointers handed to a callback are valid only until the callback returns.
 * - No function reports through errno, and no C++ exception ever leaves a function: a failure
 *   inside the library is logged (one line with its code, through the host's log callback) and
 *   answered with the function's failure result.
 * - Flags passed in are int32_t, any non-zero value meaning true. Lens facing is 1 back, 2 front.
 *
 * Threads
 * -------
 * Every function may be called from any thread, also at the same time, also from inside a host
 * callback. The functions reach the desktop client in one of four call shapes, named at each
 * function:
 * - immediate: the whole work runs inside the call; no task is started.
 * - background: the handle and arguments are checked, one task is started on the library's
 *   executor, and the call returns at once; the outcome arrives as events.
 * - blocking: the handle and arguments are checked, one task is started and the calling thread
 *   waits for it, without a time limit of its own (the operations it runs are bounded); each
 *   function says what it waits for. A blocking call made on one of the library's threads (from
 *   inside an event callback, say) lends the executor a stand-in thread for as long as it waits, and
 *   so does a callback that finds every other library thread inside a host callback, so the
 *   library never runs out of threads because its host waits. No function but
 *   velmora_client_destroy waits for a host callback: a host may hold its own lock around any call
 *   and take that lock in its callbacks (see the three device words below for the one exception).
 * - queued camera command: checked, queued behind the camera commands still pending, returns at
 *   once; camera commands run one at a time in the order their calls were made.
 *
 * Host callbacks arrive on the library's threads: event on the executor's threads, never on the
 * calling thread inside a call (the events a call causes come after it has returned), except the
 * virtual-device words "no_device", "no_pipewire" and "off", which are sent on the caller's thread
 * inside the enabling or disabling call (a host that holds a lock around those calls and takes it
 * in its event callback needs a recursive lock there); frame and camera_frame on the serial queue
 * of the video decoder that produced the picture; log on whichever thread logs; the secret
 * callbacks on the thread that uses the secure store (the caller's thread during
 * velmora_client_create). Callbacks of different kinds can run at the same time on different
 * threads. Once velmora_client_destroy has returned, no callback of that handle runs again, and
 * none is running.
 *
 * The log and secret callbacks must not call functions of this library: they can be called while
 * the library holds its own state.
 */
#ifndef VELMORA_H
#define VELMORA_H

#include <stddef.h>
#include <stdint.h>

#if defined(__GNUC__)
#define VELMORA_API __attribute__((visibility("default")))
#else
#define VELMORA_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* =============================================================================================
 * Frame: records, handle, creation, destruction, version, release of returned memory
 * ============================================================================================= */

/* The opaque handle of one desktop client. */
typedef struct velmora_client velmora_client;

/* The int32_t results. Each function lists the ones it returns. */
enum {
    VELMORA_OK = 0,        /* done, or the task is started */
    VELMORA_REFUSED = -1,  /* NULL handle, missing or unparsable argument, or refused */
    VELMORA_NO_DEVICE = -2 /* the Linux device (v4l2loopback, PipeWire) is missing */
};

/* Event kinds (the kind field of velmora_event). */
typedef uint32_t velmora_event_kind;
enum {
    VELMORA_EVENT_STATUS = 1,                /* connection state line; code 0 */
    VELMORA_EVENT_PAIRING_CODE = 2,          /* six digits "%06u"; code = the code */
    VELMORA_EVENT_PAIRED = 3,                /* "<device id> <name>" */
    VELMORA_EVENT_PAIRING_FAILED = 4,        /* the failure's reason word */
    VELMORA_EVENT_CLIPBOARD_TEXT = 5,        /* the phone's clipboard text; code 1 = sensitive */
    VELMORA_EVENT_NOTIFICATION_POSTED = 6,   /* notification JSON */
    VELMORA_EVENT_NOTIFICATION_REMOVED = 7,  /* the notification's identifier */
    VELMORA_EVENT_MIRROR = 8,                /* mirroring state word */
    VELMORA_EVENT_CONTROL = 9,               /* remote-control availability word */
    VELMORA_EVENT_CAMERA = 10,               /* camera stream state word */
    VELMORA_EVENT_WEBCAM = 11,               /* virtual webcam word */
    VELMORA_EVENT_MICROPHONE = 12,           /* virtual microphone word */
    VELMORA_EVENT_MIC_STREAM = 13,           /* phone microphone stream word */
    VELMORA_EVENT_CONNECTION = 14,           /* connection JSON */
    VELMORA_EVENT_SYSTEM_STATUS = 15,        /* system status JSON */
    VELMORA_EVENT_DIAGNOSTICS = 16,          /* newest diagnostics text */
    VELMORA_EVENT_NOTIFICATION_HISTORY = 17, /* empty text: the history changed */
    VELMORA_EVENT_CAMERA_PANEL = 18,         /* empty text: the camera panel changed */
    VELMORA_EVENT_CLIPBOARD_IMAGE = 19,      /* the MIME type of the phone's clipboard picture */
    VELMORA_EVENT_QR_PAIRING = 20 /* "qr <uri>" (code: seconds), "local_network_blocked", "confirming" */
};

/* One event. text is never NULL (the empty string where a kind has no text); code is 0 unless the
 * kind carries a number. Valid only during the event callback.
 *
 * When events come: kinds 8, 9, 10, 13 and 15 report the current state as soon as the handle
 * exists, and 16 the newest diagnostics entry once there is one; then every change (9, 15 and 16
 * only when the text differs from the one sent last; 8, 10 and 13 also repeat a state published
 * again). 17 and 18 only say that something changed since creation. 1, 5, 14 and 19 follow the
 * phone connected with velmora_connect until velmora_disconnect, velmora_forget or destroy (1 when
 * the state line differs from the last one sent since that connect, 14 when the JSON differs from
 * the last one the handle sent); 20 follows a QR pairing; 11 and 12 the virtual devices while
 * enabled. Events of one kind arrive in the order of the states they report, and the connection
 * JSON (14) always ends with the newest state's; events of different kinds are not ordered among
 * themselves and may arrive at the same time on different threads. A code comparison (2) still
 * unanswered when another one begins is answered as not matching.
 *
 * Texts. State words are lower-case ASCII joined by "_", arguments after single blanks; names
 * copied in (a phone's or computer's name, a URI, a MIME type) are passed unchanged. JSON texts are
 * compact UTF-8 with every object's keys in ascending order; a key shown with "?" is left out when
 * it has no value (never null).
 *  1 STATUS: "idle", "connecting", "waiting" (retrying after a failed attempt), "connected <phone
 *    name>", or, when the user must act, "update-required", "busy", "revoked" (the phone ended the
 *    pairing) or "switched-away" (another computer holds the phone).
 *  2 PAIRING_CODE: the six digits to compare, "%06u"; code = the same number.
 *  3 PAIRED: "<device id> <phone name>"; the id holds no blank, split at the first one.
 *  4 PAIRING_FAILED: "rejected", "badPhoneProof", "declinedOnPhone", "declinedOnMac",
 *    "commitmentMismatch", "phoneFull", "timedOut", "protocolError"; after a code pairing also the
 *    name of the error that ended it ("TransportError", "DesktopError", ...).
 *  5 CLIPBOARD_TEXT: the phone's clipboard text; code 1 when the phone marked it sensitive.
 *  6 NOTIFICATION_POSTED: {"actions":[{"index":N,"reply"?:"label","title":"..."}],"app":"...",
 *    "body":"...","icon"?:"/path/of/icon","id":"...","silent":true|false,"title":"..."}; "id" is
 *    what velmora_notification_action, _open and _dismiss take; "reply" is present for an action
 *    with a reply field.
 *  7 NOTIFICATION_REMOVED: the "id" of a notification posted before.
 *  8 MIRROR: "idle", "waiting" (for the phone user's consent), "live <h264|hevc> <w>x<h>", "paused",
 *    "held <computer>", "taken_over <computer>", or "stopped <reason>" with the reason
 *    "user_on_computer", "user_on_phone", "consent_denied", "system", "encoder_error",
 *    "session_lost", "unavailable" or "timed_out".
 *  9 CONTROL: "unknown", "available", "accessibility_off", "restricted_settings",
 *    "advanced_protection", "disabled_by_user".
 * 10 CAMERA: "idle", "starting", "waiting" (on the phone), "live <h264|hevc> <w>x<h> <back|front>",
 *    "held <computer>", "taken_over <computer>", or "stopped <reason>" with "stopped_on_phone",
 *    "camera_in_use", "camera_error", "permission_denied", "unavailable", "session_lost" or
 *    "timed_out".
 * 11 WEBCAM: "no_device", "off", "ready" (nobody reads it), "in_use <readers>".
 * 12 MICROPHONE: "no_pipewire", "off", "ready", "in_use".
 * 13 MIC_STREAM: "idle", "starting", "waiting", "live <opus|pcm>", "paused call",
 *    "paused other_app", "held <computer>", "taken_over <computer>", or "stopped <reason>" with
 *    "stopped_on_phone", "mic_error", "encoder_error", "permission_denied", "unavailable",
 *    "session_lost" or "timed_out".
 * 14 CONNECTION: {"address":"","android":"","link":"","phone":"","state":""}, every key always
 *    present: "address" the custom address set with velmora_set_phone_address (or ""), "android"
 *    the phone's Android version and "link" "wifi", "usb" or "tailscale" (both "" unless
 *    connected), "phone" the first paired phone's name, "state" the first word of the STATUS line.
 *    After velmora_disconnect or velmora_forget the state recorded is "idle" (no event is sent for
 *    it; a later velmora_set_phone_address reports it).
 * 15 SYSTEM_STATUS: {"availability":"loading"|"unsupported"|"live"|"stale", and with "live" and
 *    "stale": "battery":{"level","source","state","temperatureC"?}, "wifi":{"band","bars",
 *    "connected","linkMbps","rssiDbm","ssid"}, "cellular"?:{"bars","dbm","generation","operator",
 *    "sim"}, "bluetooth"?, "memory"?:{"availableBytes","totalBytes"}, "cpu"?:{"cores","measure",
 *    "permille"}, "uptimeMs"?}.
 * 16 DIAGNOSTICS: the newest entry's text; the whole log through velmora_diagnostics.
 * 17 NOTIFICATION_HISTORY, 18 CAMERA_PANEL: empty text; read velmora_notifications or
 *    velmora_camera_panel again.
 * 19 CLIPBOARD_IMAGE: "image/png" or "image/jpeg"; the bytes through velmora_clipboard_image.
 * 20 QR_PAIRING: "qr <pairing URI>" (code: the seconds the code stays valid; draw it with
 *    velmora_qr), "local_network_blocked", "confirming" (the phone asks its user). */
typedef struct velmora_event {
    velmora_event_kind kind;
    const char* text;
    uint32_t code;
} velmora_event;

/* Pixel layouts of velmora_frame. NV12: plane 0 luma, plane 1 interleaved Cb/Cr at half resolution
 * in both directions. I420: plane 0 luma, planes 1 and 2 Cb and Cr at half resolution. */
typedef uint32_t velmora_frame_format;
enum { VELMORA_FRAME_NV12 = 1, VELMORA_FRAME_I420 = 2 };

/* One decoded picture, handed to the frame and camera_frame callbacks; it and its planes are valid
 * only during the callback. Entries beyond the picture's planes are NULL and 0. */
typedef struct velmora_frame {
    velmora_frame_format format;
    int32_t width;
    int32_t height;
    const uint8_t* planes[3];
    int32_t strides[3];
    uint32_t frame_id;   /* the stream's identifier of this picture */
    uint64_t capture_us; /* capture time carried by the stream, microseconds */
} velmora_frame;

/* The host's callbacks, copied whole by velmora_client_create (the caller's record need not outlive
 * that call). Every callback may be NULL; context is passed back unchanged as the first argument.
 *
 * Secrets: when all three secret callbacks are NULL the library keeps its secrets in the desktop
 * keyring (Secret Service) and never calls the host for them. Otherwise the host keeps them:
 * - secret_get: return 1 found (store a malloc'd buffer in *out, or leave it NULL for an empty
 *   value, and its length in *out_len), 0 absent, anything else refused. The library releases *out
 *   with free() in every case; the host never frees it.
 * - secret_set: 0 stored, anything else refused. bytes is valid only during the call (NULL when
 *   len is 0).
 * - secret_remove: delete; no result.
 * A missing secret_get reads every secret as absent, a missing secret_set refuses every write, a
 * missing secret_remove ignores deletions. secret_set without secret_get is refused at creation
 * (the library would make and store a new identity on every start). Every read asks the host
 * again; nothing is cached. Keys: "identity.p256", "identity.cert", "kpair." + a phone's id, and
 * the notification history's key. Called on the thread that uses the store, possibly several at
 * once.
 *
 * log: one line with its level letter 'D', 'I', 'W' or 'E'. Lines begin with the logger's tag,
 * "core" or "core.<part>", and never carry a secret, a pairing link or code, or text the phone
 * sent. Called on whichever thread logs, possibly several at once. NULL: nothing is logged. */
typedef struct velmora_host {
    void* context;
    int32_t (*secret_get)(void* context, const char* key, uint8_t** out, size_t* out_len);
    int32_t (*secret_set)(void* context, const char* key, const uint8_t* bytes, size_t len);
    void (*secret_remove)(void* context, const char* key);
    void (*event)(void* context, const velmora_event* event);
    void (*frame)(void* context, const velmora_frame* frame);
    void (*camera_frame)(void* context, const velmora_frame* frame);
    void (*log)(void* context, char level, const char* line);
} velmora_host;

/* The library's version text, "0.1.0 (protocol 1-1)". Immediate; any thread. The same pointer on
 * every call; never free it. */
VELMORA_API const char* velmora_version(void);

/* Creates a desktop client. Immediate, on the caller's thread: loads this computer's identity from
 * the secure store (creating and storing one when there is none; the host's secret callbacks are
 * first called here, on this thread; with the desktop keyring this waits for the Secret Service,
 * at most a few seconds) and starts the library's event watchers, whose first events arrive after
 * this returns; dials nothing and starts no service discovery (Avahi is started when a connection
 * first looks for the phone). name (required): the computer's name. dataDir (may be NULL): the folder of the
 * phone list "phones.json", the icon cache "icons" and the settings files; without it all of
 * these live in memory only. host (required): copied.
 * Returns the handle, owned by the caller until velmora_client_destroy; NULL, with nothing started,
 * when name or host is NULL, when secret_set is given without secret_get, or when the identity can
 * be neither loaded nor created (keyring unavailable, secret_get refused, or a new identity could
 * not be stored; one log line says which store and which step failed). */
VELMORA_API velmora_client* velmora_client_create(const char* name, const char* dataDir,
                                                  const velmora_host* host);

/* Destroys the handle. Blocking: answers a pending pairing code as not matching and lets that
 * pairing tell the phone, lets the notification replies still on their way reach it (waiting at
 * most 3 seconds for both together; no callback is made meanwhile), stops pairing, disconnects,
 * turns off the virtual webcam and microphone, stops every watcher and waits for each, waits for
 * every host callback of this handle running on another thread to return, then gives the handle
 * up. When it returns, no callback of this handle is running or will run again (called from inside
 * one of the handle's own callbacks, it returns without waiting for that callback, and the rest of
 * the teardown finishes on the library's threads). A second destroy of the same handle made while
 * the first still runs waits for the same end (from inside one of the handle's callbacks it returns
 * at once). Calls of other functions that begin while it runs return at once with their NULL-handle
 * result. The handle must not be used once a destroy has returned. NULL: returns at once. */
VELMORA_API void velmora_client_destroy(velmora_client* p);

/* Releases a string or buffer the library returned (free()). Immediate; any thread; NULL allowed. */
VELMORA_API void velmora_free(void* pointer);

/* =============================================================================================
 * Pairing, phone list and connection
 * ============================================================================================= */

/* Starts pairing by code with the phone at address "host[:port]" (port 47390 when none is given).
 * Background: events VELMORA_EVENT_PAIRING_CODE (answer it with velmora_answer_code), then
 * VELMORA_EVENT_PAIRED or VELMORA_EVENT_PAIRING_FAILED. An address parses when, blanks around it
 * trimmed, it is a host name or an IPv4 address, or an IPv6 address in brackets, each optionally
 * followed by ":" and a port from 1 to 65535, or a bare IPv6 address (two colons or more, no port);
 * it is unparsable when empty, when white space (a line break included) is left inside it, when a
 * bracket is empty, unclosed or followed by anything but ":port", or when the port is 0, above
 * 65535, empty or not a decimal number. Host names are resolved only when dialled. Returns VELMORA_OK
 * started, VELMORA_REFUSED for a NULL handle or a NULL or unparsable address (no event then). */
VELMORA_API int32_t velmora_pair_with_code(velmora_client* p, const char* address);

/* Starts QR pairing: QR rounds of 120 seconds, reported as VELMORA_EVENT_QR_PAIRING, then
 * VELMORA_EVENT_PAIRED or VELMORA_EVENT_PAIRING_FAILED. Blocking: waits until the pairing that ran
 * before is cancelled and the new one has started; the first phase arrives after it returns.
 * Returns VELMORA_OK, or VELMORA_REFUSED for a NULL handle. */
VELMORA_API int32_t velmora_pair_with_qr(velmora_client* p);

/* Stops the QR-pairing events and cancels the running pairing. Blocking: waits until the pairing
 * has been cancelled (not for a phase event still being delivered on another thread, which may
 * still return after this call; no later phase is sent). A code pairing is not touched. */
VELMORA_API void velmora_pair_cancel(velmora_client* p);

/* The QR code of text (byte mode, error correction level M, versions 1 to 20): writes a malloc'd
 * n*n bytes to *modules (1 dark, 0 light, row by row, no quiet zone; release with velmora_free) and
 * returns n, from 21 to 97. VELMORA_REFUSED (nothing written) for a NULL text or modules or a text
 * longer than 666 bytes of UTF-8 (what version 20 holds). Immediate; no handle; any thread. */
VELMORA_API int32_t velmora_qr(const char* text, uint8_t** modules);

/* Answers the pending pairing-code comparison: non-zero accepts, 0 declines. Immediate; may be
 * called from inside the VELMORA_EVENT_PAIRING_CODE callback. Nothing pending: nothing happens. */
VELMORA_API void velmora_answer_code(velmora_client* p, int32_t match);

/* Number of paired phones. Blocking: waits for the desktop client's turn (a connect or forget in
 * progress finishes first). 0 for a NULL handle. */
VELMORA_API int64_t velmora_paired_count(velmora_client* p);

/* The device id, respectively the name, of the paired phone at index (registry order). Blocking,
 * as velmora_paired_count; each call reads the list afresh. Returns a malloc'd string (velmora_free), or NULL
 * for a NULL handle or an index out of range. */
VELMORA_API char* velmora_paired_id(velmora_client* p, int64_t index);
VELMORA_API char* velmora_paired_name(velmora_client* p, int64_t index);

/* Connects to a paired phone (NULL deviceID: the first paired phone) and starts the connection and
 * phone-clipboard events. Blocking: waits until an earlier connection has been taken down and the
 * new one started, never for the phone; whether and when it is reached is told by
 * VELMORA_EVENT_STATUS and VELMORA_EVENT_CONNECTION, which arrive after the call. Returns
 * VELMORA_OK, or VELMORA_REFUSED for a NULL handle, no paired phone (nothing happens then), or a
 * phone that is not paired: the status and connection events are started before the refusal, so
 * even then they report the current state (and keep following the client's status). */
VELMORA_API int32_t velmora_connect(velmora_client* p, const char* deviceID);

/* Ends the connection; the handle stays usable. It sends the phone no Bye: the connection is just
 * closed (the phone sees it end and waits for the next one). Stops the status, connection, clipboard
 * and QR-pairing events first (so the disconnect itself is reported by no event: the state recorded
 * is "idle") and declines a pending pairing code. Blocking: waits until the connection is taken down
 * (the phone's folder unmounted, the media streams stopped), not for event callbacks running on
 * other threads, which may still return after this call. */
VELMORA_API void velmora_disconnect(velmora_client* p);

/* Unpairs and removes the phone with that id (its key, history and notifications); the connection
 * to it, if any, ends as with velmora_disconnect (after the phone has been asked to unpair when it
 * was connected). Stops the events and declines a pending code exactly as velmora_disconnect does.
 * Blocking: waits until the phone has been asked, its data removed and the connection taken down.
 * NULL deviceID: nothing happens. */
VELMORA_API void velmora_forget(velmora_client* p, const char* deviceID);

/* Sets the custom address "host[:port]" (parsed as for velmora_pair_with_code) of the phone being
 * connected, or of the first paired phone; an empty or blank text clears it. A running connection
 * tries it at once. Blocking: waits until the address is stored. Then VELMORA_EVENT_CONNECTION is
 * sent again when the JSON changed (it carries the address). Returns VELMORA_OK, or VELMORA_REFUSED
 * for a NULL handle or address, an address that does not parse, or no paired phone (nothing stored
 * then). */
VELMORA_API int32_t velmora_set_phone_address(velmora_client* p, const char* address);

/* =============================================================================================
 * Notifications, clipboard, settings, status, diagnostics and files
 * ============================================================================================= */

/* Starts (on non-zero) or stops polling the phone's system status (VELMORA_EVENT_SYSTEM_STATUS),
 * for the current connection and the ones to come. Blocking: waits until the poll is started or
 * stopped. */
VELMORA_API void velmora_status_watch(velmora_client* p, int32_t on);

/* The diagnostics log as compact JSON {"events":[{"at","text"}...],"reconnects"}, newest event
 * first. Blocking: waits for the desktop client's turn. malloc'd (velmora_free); NULL for a NULL handle or a
 * failure. */
VELMORA_API char* velmora_diagnostics(velmora_client* p);

/* The notifications panel as compact JSON {"entries":[{"app","at","canReply","key","package",
 * "redacted","text","title"}...],"phoneHasAccess"}, filtered by search (NULL or empty: all).
 * Blocking: waits for the history read (a file on disk). malloc'd (velmora_free); NULL for a NULL
 * handle or a failure. */
VELMORA_API char* velmora_notifications(velmora_client* p, const char* search);

/* Sends a reply text to the phone notification with that key. Background; a destroy made right
 * after still lets the reply reach the phone (see velmora_client_destroy). NULL key or text, no
 * session: nothing happens. */
VELMORA_API void velmora_notification_reply(velmora_client* p, const char* key, const char* text);

/* Hands an action (its index; replyText may be NULL), an open or a dismissal of the desktop
 * notification with identifier id to the phone. Blocking: waits until it is sent, not for the
 * phone's answer. NULL id, unknown id or no session: nothing happens. */
VELMORA_API void velmora_notification_action(velmora_client* p, const char* id, uint32_t index,
                                             const char* replyText);
VELMORA_API void velmora_notification_open(velmora_client* p, const char* id);
VELMORA_API void velmora_notification_dismiss(velmora_client* p, const char* id);

/* One settings section ("clipboard", "mirroring", "shortcuts", "desktop", "notifications",
 * "microphone"; exactly these, lower case) as compact JSON. Blocking: waits for the read of its
 * file. malloc'd (velmora_free); NULL for a NULL handle or
 * section, or another section name. */
VELMORA_API char* velmora_settings(velmora_client* p, const char* section);

/* Stores a settings section from its JSON text (every key of the section, of its type; a number out
 * of its range, such as a negative "maxImageBytes", does not decode). Blocking: waits until the file
 * is written and the settings applied. Returns VELMORA_OK, or VELMORA_REFUSED for a NULL handle or
 * argument, an unknown section, a text that does not decode, or a failed write. */
VELMORA_API int32_t velmora_set_settings(velmora_client* p, const char* section, const char* json);

/* Replaces the clipboard with text and sends it to the phone when connected, under the clipboard
 * settings. Background. A text over 1 MiB (1048576 bytes of UTF-8) is not sent to the phone, with
 * no result and no event. NULL text: nothing happens. */
VELMORA_API void velmora_set_clipboard(velmora_client* p, const char* text);

/* The clipboard's text (the host's last one or the phone's). Blocking: waits for the desktop
 * client's turn; a velmora_set_clipboard just made may not have arrived yet. malloc'd (velmora_free); NULL
 * when there is none. */
VELMORA_API char* velmora_clipboard(velmora_client* p);

/* Replaces the clipboard with a picture of MIME type "image/png" or "image/jpeg" (bytes copied).
 * Blocking until the picture is on the clipboard and queued for the phone, never for the phone's
 * answer. Returns VELMORA_OK, or VELMORA_REFUSED for a NULL handle, bytes or mime, a length of 0
 * or less or above 1 GiB, or another MIME type (compared exactly; nothing changes then). A picture
 * larger than the clipboard settings' "maxImageBytes" is kept but not sent to the phone. */
VELMORA_API int32_t velmora_set_clipboard_image(velmora_client* p, const uint8_t* bytes, int64_t length,
                                                const char* mime);

/* The clipboard's picture: malloc'd bytes (velmora_free) and their count in *length (set to 0
 * first); its type is the one VELMORA_EVENT_CLIPBOARD_IMAGE named. Blocking: waits for the desktop
 * client's turn. NULL when there is none, for a NULL handle or a NULL length. */
VELMORA_API uint8_t* velmora_clipboard_image(velmora_client* p, int64_t* length);

/* Mounts the connected phone's files at the folder path (VELMORA_OK when already mounted, wherever).
 * Blocking: waits for the whole mount. Returns VELMORA_OK, or VELMORA_REFUSED for a NULL handle or
 * path, no connection, or a failing mount. */
VELMORA_API int32_t velmora_mount_files(velmora_client* p, const char* path);

/* Unmounts the phone's files, if mounted. Blocking: waits for the whole unmount (files still being
 * written reach the phone first). */
VELMORA_API void velmora_unmount_files(velmora_client* p);

/* Lazily unmounts the phone folders that an earlier run left mounted below base; returns how many
 * were unmounted (0 for a NULL base or when there are none). Immediate; no handle. */
VELMORA_API int32_t velmora_remove_left_over_folders(const char* base);

/* =============================================================================================
 * Mirroring frames and remote control
 * ============================================================================================= */

/* Pointer actions of velmora_control_pointer; any other value is taken as a move. */
typedef uint32_t velmora_pointer_action;
enum { VELMORA_POINTER_DOWN = 1, VELMORA_POINTER_MOVE = 2, VELMORA_POINTER_UP = 3 };

/* Phone-wide actions. */
typedef uint32_t velmora_action;
enum {
    VELMORA_ACTION_BACK = 1,
    VELMORA_ACTION_HOME = 2,
    VELMORA_ACTION_RECENTS = 3,
    VELMORA_ACTION_NOTIFICATIONS = 4,
    VELMORA_ACTION_QUICK_SETTINGS = 5,
    VELMORA_ACTION_LOCK_SCREEN = 6,
    VELMORA_ACTION_POWER_DIALOG = 7,
    VELMORA_ACTION_SCREENSHOT = 8
};

/* Starts mirroring the phone's screen into the frame callback (take-over flag: take the screen from
 * another computer). A blocking check (waits for the desktop client's turn), then a background
 * start; states arrive as VELMORA_EVENT_MIRROR. Returns VELMORA_OK from a successful
 * velmora_connect until velmora_disconnect, VELMORA_REFUSED before (or for a NULL handle). The start
 * can go live once the phone is connected: made on (or after) the "connected" status it waits until
 * the connection is ready for it; made while the status is still "connecting" or "waiting" it ends
 * with "stopped unavailable". The phone may then ask its user ("waiting") and refuse ("stopped
 * consent_denied") or be held by another computer ("held <computer>"). */
VELMORA_API int32_t velmora_mirror_start(velmora_client* p, int32_t takeOver);

/* Stops mirroring. Blocking: waits until the phone has been told and the stream has ended. */
VELMORA_API void velmora_mirror_stop(velmora_client* p);

/* Reports that the mirrored picture frameId (captured at captureUs) was shown. Immediate; any
 * thread, typically the host's presentation thread. */
VELMORA_API void velmora_mirror_presented(velmora_client* p, uint32_t frameId, uint64_t captureUs);

/* Remote input, all immediate and callable from any thread; dropped while no remote control is
 * available. view: the size of the host's view of the mirrored screen; pointer and scroll
 * positions are in that view's units. button: 2 secondary, 3 middle, anything else primary.
 * precise: pixel deltas (touch pad) when non-zero, wheel notches otherwise. key: 65-90 the letters
 * A-Z, 1-13 backspace, forward delete, enter, tab, escape, left, right, up, down, home, end, page
 * up, page down; other codes are ignored. Key codes and modifier masks wider than 16 bits are
 * saturated. text: typed on the phone (NULL: nothing). action: 1-8 only. */
VELMORA_API void velmora_control_view(velmora_client* p, double width, double height);
VELMORA_API void velmora_control_pointer(velmora_client* p, velmora_pointer_action action, double x, double y,
                                         int32_t button);
VELMORA_API void velmora_control_scroll(velmora_client* p, double x, double y, double dx, double dy,
                                        int32_t precise);
VELMORA_API void velmora_control_key(velmora_client* p, uint32_t key, uint32_t modifiers, int32_t down);
VELMORA_API void velmora_control_text(velmora_client* p, const char* text);
VELMORA_API void velmora_control_action(velmora_client* p, velmora_action action);

/* Binds the key chord to the phone action in the stored shortcut table. Blocking: waits until the
 * table is stored. Returns VELMORA_OK stored, VELMORA_REFUSED for a NULL handle, a key that is none
 * of those of velmora_control_key, an action outside 1-8, or a binding the table refuses (a letter
 * without control, alt or meta; control with V, C, X or A). */
VELMORA_API int32_t velmora_shortcut_set(velmora_client* p, velmora_action action, uint32_t key,
                                         uint32_t modifiers);

/* Restores the default shortcut table. Blocking: waits until it is stored. */
VELMORA_API void velmora_shortcuts_reset(velmora_client* p);

/* =============================================================================================
 * Camera, webcam and microphone
 * ============================================================================================= */

/* Lens facing. */
enum { VELMORA_FACING_BACK = 1, VELMORA_FACING_FRONT = 2 };

/* Placeholder picture kinds of velmora_webcam_placeholder. */
enum { VELMORA_PLACEHOLDER_STARTING = 1, VELMORA_PLACEHOLDER_CONNECT_PHONE = 2 };

/* Starts the phone camera (facing 1 back, 2 front, other: no preference; take-over flag) into the
 * virtual camera device at device (NULL: the v4l2loopback device the library finds; the path is
 * trusted host input). A blocking check (waits for the desktop client's turn and for the device to
 * open), then a background start; states arrive as VELMORA_EVENT_CAMERA, and a start made on the
 * "connected" status waits as velmora_mirror_start's does. Returns VELMORA_OK started,
 * VELMORA_REFUSED for a NULL handle, no phone connection, or a handle being destroyed (nothing is
 * started then), VELMORA_NO_DEVICE when no camera device can be opened (no event then). */
VELMORA_API int32_t velmora_camera_start(velmora_client* p, int32_t facing, int32_t takeOver,
                                         const char* device);

/* Stops the phone camera. Blocking: waits until the stream has ended. */
VELMORA_API void velmora_camera_stop(velmora_client* p);

/* Switches the live camera to the first lens of that facing (1 back, 2 front; other values are
 * ignored). Background. */
VELMORA_API void velmora_camera_switch(velmora_client* p, int32_t facing);

/* Camera controls. Queued camera commands: return at once, run one at a time in call order, never
 * dropped. select: lens id (NULL: nothing) and zoom; focus: the point in the preview as shown, x
 * and y from 0 to 1; rotate: a quarter turn further; preview: non-zero shows the camera's pictures
 * through camera_frame (a preview counts as one reader of the phone camera). Non-finite zooms and
 * focus points are ignored. */
VELMORA_API void velmora_camera_select(velmora_client* p, const char* lensId, double zoom);
VELMORA_API void velmora_camera_zoom(velmora_client* p, double zoom);
VELMORA_API void velmora_camera_torch(velmora_client* p, int32_t on);
VELMORA_API void velmora_camera_stabilization(velmora_client* p, int32_t on);
VELMORA_API void velmora_camera_focus(velmora_client* p, double x, double y);
VELMORA_API void velmora_camera_auto_focus(velmora_client* p);
VELMORA_API void velmora_camera_rotate(velmora_client* p);
VELMORA_API void velmora_camera_mirror(velmora_client* p, int32_t on);
VELMORA_API void velmora_camera_preview(velmora_client* p, int32_t on);

/* The camera panel as compact JSON {"controls","height","lenses","live","orientation","shown",
 * "width"}. Blocking: waits for the desktop client's turn. malloc'd (velmora_free); NULL for a NULL handle or
 * a failure. */
VELMORA_API char* velmora_camera_panel(velmora_client* p);

/* Enables the virtual webcam at device (NULL: found by the library; trusted host input) with the
 * phone camera facing 1 back, anything else front; the camera runs while applications read the
 * device. Blocking: closes a webcam enabled before, opens the device and waits until the desktop
 * client has taken it in. The words "off" (for the webcam closed first) and "no_device"
 * (VELMORA_EVENT_WEBCAM) are sent on the caller's thread inside this call; "ready" and "in_use <n>"
 * come after it. Returns VELMORA_OK enabled, VELMORA_REFUSED for a NULL handle or when the enable
 * fails (the handle being destroyed: the device is closed again and nothing is kept),
 * VELMORA_NO_DEVICE no device. */
VELMORA_API int32_t velmora_webcam_enable(velmora_client* p, const char* device, int32_t facing);

/* Disables the virtual webcam ("off" on the caller's thread when one was open). Blocking: waits
 * until the desktop client has let the device go. */
VELMORA_API void velmora_webcam_disable(velmora_client* p);

/* The facing the webcam's phone camera uses from now on (1 back, 2 front; other values ignored).
 * Queued camera command. */
VELMORA_API void velmora_webcam_facing(velmora_client* p, int32_t facing);

/* Takes the phone camera over for the webcam from another computer. Background. */
VELMORA_API void velmora_webcam_take_over(velmora_client* p);

/* Gives the webcam a placeholder picture of kind 1 or 2: RGBA, 8 bits a channel, exactly 1920 by
 * 1080 pixels, rows of stride bytes (7680 to 65536); copied. Immediate. Returns VELMORA_OK stored,
 * VELMORA_REFUSED (NULL handle or rgba, another kind or size, a stride out of range, no memory). */
VELMORA_API int32_t velmora_webcam_placeholder(velmora_client* p, int32_t kind, const uint8_t* rgba,
                                               int32_t width, int32_t height, int32_t stride);

/* Enables the PipeWire virtual microphone "velmora_microphone" fed by the phone's microphone.
 * Blocking: removes one enabled before, creates the node and waits until the desktop client has
 * taken it in. The words "off" and "no_pipewire" (VELMORA_EVENT_MICROPHONE) are sent on the
 * caller's thread inside this call; "ready" and "in_use" come after it. Returns VELMORA_OK enabled,
 * VELMORA_REFUSED for a NULL handle or when the enable fails (the node is removed again),
 * VELMORA_NO_DEVICE when PipeWire is not available. */
VELMORA_API int32_t velmora_mic_enable(velmora_client* p);

/* Removes the virtual microphone ("off" on the caller's thread when one existed). Blocking: waits
 * until the desktop client has let it go. */
VELMORA_API void velmora_mic_disable(velmora_client* p);

/* Takes the phone's microphone over from another computer. Background. */
VELMORA_API void velmora_mic_take_over(velmora_client* p);

/* The microphone panel as compact JSON {"cameraLive","codec","inputs","level","live","settings"}.
 * Blocking: waits for the desktop client's turn. malloc'd (velmora_free); NULL for a NULL handle
 * or a failure. */
VELMORA_API char* velmora_mic_panel(velmora_client* p);

#ifdef __cplusplus
} /* extern "C" */
#endif

/* The record layouts are part of the interface (64-bit Linux). */
#if defined(UINTPTR_MAX) && UINTPTR_MAX == UINT64_MAX
#ifdef __cplusplus
#define VELMORA_STATIC_ASSERT(condition, message) static_assert(condition, message)
#else
#define VELMORA_STATIC_ASSERT(condition, message) _Static_assert(condition, message)
#endif
VELMORA_STATIC_ASSERT(sizeof(velmora_host) == 64, "velmora_host is eight pointers");
VELMORA_STATIC_ASSERT(offsetof(velmora_host, log) == 56, "velmora_host.log is the eighth field");
VELMORA_STATIC_ASSERT(sizeof(velmora_event) == 24, "velmora_event layout");
VELMORA_STATIC_ASSERT(offsetof(velmora_event, text) == 8 && offsetof(velmora_event, code) == 16,
                      "velmora_event layout");
VELMORA_STATIC_ASSERT(sizeof(velmora_frame) == 64, "velmora_frame layout");
VELMORA_STATIC_ASSERT(offsetof(velmora_frame, planes) == 16 && offsetof(velmora_frame, strides) == 40 &&
                          offsetof(velmora_frame, frame_id) == 52 &&
                          offsetof(velmora_frame, capture_us) == 56,
                      "velmora_frame layout");
#undef VELMORA_STATIC_ASSERT
#endif

#endif /* VELMORA_H */
