/*
 * A host program of libvelmora-capi written as a C11 program that knows the library only through
 * its installed header and pkg-config: it starts the simulated phone (the program named by its one
 * argument) as a process of its own on 127.0.0.1 and drives the library against it.
 *
 * Creates a client whose secrets live in this program's memory, pairs by code (the code event is
 * compared with the code the phone shows before it is answered), connects, receives the status,
 * clipboard and notification events the phone sends, answers a notification, mirrors the phone's
 * screen (every picture's size and planes checked, and the number the phone draws into it read back
 * and compared with the picture's identifier), sends input, and destroys the client while
 * notifications and pictures are still arriving: no callback may come after the destroy returned.
 *
 * Exit code 0 on success; on a failure, one line saying what failed and 1. Every wait is bounded.
 * With HOST_DEBUG set in the environment, every event and log line is copied to stderr.
 */
#define _POSIX_C_SOURCE 200809L

#include <velmora.h>

#include <errno.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdarg.h>
#include <stdatomic.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

/* Bounds one wait, not the whole run. It is longer than the 20 seconds the phone's program allows
   a wait of its own, so a phone command that waits once can report its reason before the host
   gives up. */
#define WAIT_MS 30000
#define TEXT_MAX 512

/* ---- failure and time ------------------------------------------------------------------------- */

static pid_t phone_pid = -1;

/* Ends the run from the main thread and does not return, so callers carry on without an else. The
   phone is killed and reaped first; otherwise it could outlive the host. Callbacks report through
   frame_error or the counters instead. */
static void fail(const char* format, ...) {
    va_list args;
    va_start(args, format);
    fputs("host program: FAILED: ", stderr);
    vfprintf(stderr, format, args);
    fputc('\n', stderr);
    va_end(args);
    if (phone_pid > 0) {
        kill(phone_pid, SIGKILL);
        waitpid(phone_pid, NULL, 0);
    }
    exit(1);
}

/* Monotonic time, so setting the wall clock cannot stretch or cut a deadline. 12 s and 345678901
   ns give 12345. */
static int64_t now_ms(void) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (int64_t)now.tv_sec * 1000 + now.tv_nsec / 1000000;
}

static void pause_briefly(void) {
    const struct timespec step = {0, 5 * 1000 * 1000};
    nanosleep(&step, NULL);
}

/* Polls condition(argument) until it holds or WAIT_MS have passed; whether it held. */
static int eventually(int (*condition)(void*), void* argument) {
    const int64_t deadline = now_ms() + WAIT_MS;
    while (!condition(argument)) {
        /* The time is looked at after the condition has failed, so a condition that came true
           during the last pause still counts. */
        if (now_ms() > deadline) return 0;
        pause_briefly();
    }
    return 1;
}

/* ---- the host's state, shared with the library's threads -------------------------------------- */

struct secret {
    char* key;
    /* A copy owned by the entry; NULL when len is 0. */
    uint8_t* bytes;
    size_t len;
    struct secret* next;
};

struct host {
    pthread_mutex_t lock; /* guards everything below that is not atomic */
    struct secret* secrets;

    velmora_client* client;
    /* Meaningful once code_seen is 1; both are set under the same lock. */
    uint32_t code;
    int code_seen;
    /* In this and the texts below, an empty string means that nothing has arrived yet; text_set
       relies on that. */
    char paired[TEXT_MAX];
    char pairing_failed[TEXT_MAX];
    char status[TEXT_MAX];
    char clipboard[TEXT_MAX];
    char notification_id[TEXT_MAX]; /* the identifier of the first notification posted */
    char control[TEXT_MAX];
    char frame_error[TEXT_MAX];

    /* The phone's picture. */
    int32_t width, height;
    /* Picture n carries first_frame + n. Like width and height, it is set before the client exists
       and not changed afterwards, so on_frame reads it without the lock. */
    uint32_t first_frame;

    atomic_int connected;
    /* Counts events, not distinct notifications: a flood that posts the same keys again keeps
       raising it. */
    atomic_int posted;
    atomic_int system_status;
    atomic_int frames;
    /* Pictures whose number was readable and right, so it can stay behind frames. */
    atomic_int numbers_read;
    /* Set by main once velmora_client_destroy has returned; a callback that finds it set adds
       itself to after_destroy. */
    atomic_int destroyed;
    atomic_int after_destroy;
};

/* Static storage starts zeroed, which gives the empty texts, the empty list and the zero counters
   the rest relies on. */
static struct host host;

/* The target must hold TEXT_MAX bytes. Longer text is cut to 511 characters and still terminated. */
static void copy_text(char* target, const char* text) {
    snprintf(target, TEXT_MAX, "%s", text);
}

/* Gives 1 when found, 0 when there is no such key and -1 when memory runs out. The value goes out
   as a malloc'd copy that this program keeps no pointer to, so a later set or remove cannot change
   it under the reader. */
static int32_t secret_get(void* context, const char* key, uint8_t** out, size_t* out_len) {
    struct host* self = context;
    int32_t found = 0;
    pthread_mutex_lock(&self->lock);
    for (struct secret* s = self->secrets; s; s = s->next) {
        if (strcmp(s->key, key) != 0) continue;
        *out = NULL;
        *out_len = s->len;
        /* An empty secret is found with a NULL pointer and length 0. Calling malloc(0) could
           return NULL and look like a failure. */
        if (s->len > 0) {
            *out = malloc(s->len);
            if (!*out) {
                found = -1;
                break;
            }
            memcpy(*out, s->bytes, s->len);
        }
        found = 1;
        break;
    }
    pthread_mutex_unlock(&self->lock);
    return found;
}

static int32_t secret_set(void* context, const char* key, const uint8_t* bytes, size_t len) {
    struct host* self = context;
    /* The copy is made before the list is touched, so running out of memory leaves the old value
       in place. NULL is a valid copy when len is 0, hence the test of len beside it. */
    uint8_t* copy = len > 0 ? malloc(len) : NULL;
    if (len > 0 && !copy) return -1;
    if (len > 0) memcpy(copy, bytes, len);
    pthread_mutex_lock(&self->lock);
    struct secret* s = self->secrets;
    while (s && strcmp(s->key, key) != 0)
        s = s->next;
    if (!s) {
        s = calloc(1, sizeof *s);
        char* name = s ? malloc(strlen(key) + 1) : NULL;
        /* One test covers both allocations: name is also NULL when the entry could not be
           allocated, and free accepts a NULL entry. */
        if (!name) {
            free(s);
            pthread_mutex_unlock(&self->lock);
            free(copy);
            return -1;
        }
        strcpy(name, key);
        s->key = name;
        s->next = self->secrets;
        self->secrets = s;
    }
    /* For a new entry this frees NULL, because calloc cleared the field; for a known key it
       releases the replaced value. */
    free(s->bytes);
    s->bytes = copy;
    s->len = len;
    pthread_mutex_unlock(&self->lock);
    return 0;
}

static void secret_remove(void* context, const char* key) {
    struct host* self = context;
    pthread_mutex_lock(&self->lock);
    /* link points at the pointer that leads to the entry, be it the list's head or the previous
       entry's next, so removing the first needs no case of its own. In a, b, c, removing b stores
       c into a's next. An unknown key changes nothing. */
    for (struct secret** link = &self->secrets; *link; link = &(*link)->next) {
        if (strcmp((*link)->key, key) != 0) continue;
        struct secret* gone = *link;
        *link = gone->next;
        free(gone->key);
        free(gone->bytes);
        free(gone);
        /* Leaving at once matters: release_secrets passes the entry's own key, which has just been
           freed and must not be compared again. */
        break;
    }
    pthread_mutex_unlock(&self->lock);
}

static void release_secrets(struct host* self) {
    while (self->secrets)
        secret_remove(self, self->secrets->key);
}

/* Copies the value of "name":"..." out of a JSON text (no escapes expected in it). */
static int json_string(const char* json, const char* name, char* out) {
    /* For id the pattern is "id":" with its quotes, so a key that merely ends in id does not
       match. A space after the colon would not match either. */
    char pattern[64];
    snprintf(pattern, sizeof pattern, "\"%s\":\"", name);
    const char* start = strstr(json, pattern);
    if (!start) return 0;
    start += strlen(pattern);
    const char* end = strchr(start, '"');
    /* 511 characters are the most that fit with the terminator. A longer value is refused, not
       cut, and out stays as it was. */
    if (!end || end - start >= TEXT_MAX) return 0;
    memcpy(out, start, (size_t)(end - start));
    out[end - start] = '\0';
    return 1;
}

/* Called on the library's threads. It records what came under the lock and returns; main polls the
   fields and does the judging. */
static void on_event(void* context, const velmora_event* event) {
    struct host* self = context;
    if (atomic_load(&self->destroyed)) atomic_fetch_add(&self->after_destroy, 1);
    if (getenv("HOST_DEBUG")) fprintf(stderr, "event %u %u %s\n", event->kind, event->code, event->text);
    pthread_mutex_lock(&self->lock);
    switch (event->kind) {
    case VELMORA_EVENT_PAIRING_CODE:
        self->code = event->code;
        self->code_seen = 1;
        break;
    case VELMORA_EVENT_PAIRED:
        copy_text(self->paired, event->text);
        break;
    case VELMORA_EVENT_PAIRING_FAILED:
        /* An empty reason would leave the field looking unset, and main would wait out its limit
           instead of seeing the failure. */
        copy_text(self->pairing_failed, event->text[0] ? event->text : "(no reason)");
        break;
    case VELMORA_EVENT_STATUS:
        copy_text(self->status, event->text);
        /* The ten characters include the space, so a bare "connected" does not count. The text is
           stored before the flag, and under the lock, so main finds the matching status once it
           sees the flag. */
        if (strncmp(event->text, "connected ", 10) == 0) atomic_store(&self->connected, 1);
        break;
    case VELMORA_EVENT_CLIPBOARD_TEXT:
        copy_text(self->clipboard, event->text);
        break;
    case VELMORA_EVENT_NOTIFICATION_POSTED:
        /* Later notifications leave the first identifier alone. It is filled in before posted goes
           up, so whoever waited for the count can read it. */
        if (!self->notification_id[0] && !json_string(event->text, "id", self->notification_id))
            copy_text(self->notification_id, "(none in the JSON)");
        atomic_fetch_add(&self->posted, 1);
        break;
    case VELMORA_EVENT_CONTROL:
        copy_text(self->control, event->text);
        break;
    case VELMORA_EVENT_SYSTEM_STATUS:
        atomic_fetch_add(&self->system_status, 1);
        break;
    default:
        break;
    }
    pthread_mutex_unlock(&self->lock);
}

/* Keeps the first problem, since later ones may just follow from it. It takes the lock itself, so
   the caller must not hold it. */
static void frame_error(struct host* self, const char* format, ...) {
    pthread_mutex_lock(&self->lock);
    if (!self->frame_error[0]) {
        va_list args;
        va_start(args, format);
        vsnprintf(self->frame_error, TEXT_MAX, format, args);
        va_end(args);
    }
    pthread_mutex_unlock(&self->lock);
}

/* The number the simulated phone draws into each picture: two rows of 32 cells near the top, the
 * second row the inverse of the first, each cell read as the mean of 3 by 3 luma samples at its
 * centre. -1 when the rows do not read as inverses of each other. */
static int64_t read_number(const uint8_t* luma, int32_t stride, int32_t width, int32_t height) {
    /* A row of 32 cells wraps after 16, so it takes two lines of cells. A picture 1280 wide has
       cells 80 wide. */
    const int cell_width = width / 16;
    /* At least 16 lines high: a height of 720 gives 18, while 480 would give 12 and is raised to
       16. */
    const int cell_height = height / 40 > 16 ? height / 40 : 16;
    const int top = height / 16;
    uint32_t number = 0;
    for (int bit = 0; bit < 32; ++bit) {
        int set[2];
        for (int row = 0; row < 2; ++row) {
            const int cx = (bit % 16) * cell_width + cell_width / 2;
            /* At 1280x720, top is 45 and a cell is 80 by 18. Bit 20 is column 4 of the second
               line: its cell is centred at (360, 72), and its inverse, two lines further down, at
               (360, 108). */
            const int cy = top + (row * 2 + bit / 16) * cell_height + cell_height / 2;
            int sum = 0;
            for (int dy = -1; dy <= 1; ++dy)
                for (int dx = -1; dx <= 1; ++dx)
                    sum += luma[(ptrdiff_t)(cy + dy) * stride + cx + dx];
            set[row] = sum / 9 >= 128;
        }
        /* One pair of equal cells discards the whole number. on_frame then skips the comparison
           and does not call it an error. */
        if (set[0] == set[1]) return -1;
        if (set[0]) number |= (uint32_t)1 << bit;
    }
    /* Widened to 64 bits, each 32-bit number stays non-negative and cannot be mistaken for -1. */
    return number;
}

/* Checks a picture on the library's thread. A wrong format, size or plane layout returns early,
   uncounted and not reported as presented; a wrong number or a stray extra plane is noted, but the
   picture still counts. */
static void on_frame(void* context, const velmora_frame* frame) {
    struct host* self = context;
    if (atomic_load(&self->destroyed)) atomic_fetch_add(&self->after_destroy, 1);
    const int nv12 = frame->format == VELMORA_FRAME_NV12;
    if (!nv12 && frame->format != VELMORA_FRAME_I420) {
        frame_error(self, "picture %u: format %u", frame->frame_id, frame->format);
        return;
    }
    if (frame->width != self->width || frame->height != self->height) {
        frame_error(self, "picture %u: %dx%d, the phone sends %dx%d", frame->frame_id, frame->width,
                    frame->height, self->width, self->height);
        return;
    }
    /* Every plane is there, wide enough, and readable to its last byte. */
    const int chroma_rows = (frame->height + 1) / 2;
    /* NV12 interleaves U and V in one plane, I420 gives them a plane each: at width 1280 that is
       1280 bytes a row against 640 in each of two planes. */
    const int chroma_bytes = nv12 ? frame->width : (frame->width + 1) / 2;
    const int rows[3] = {frame->height, chroma_rows, chroma_rows};
    const int bytes[3] = {frame->width, chroma_bytes, chroma_bytes};
    const int planes = nv12 ? 2 : 3;
    unsigned sum = 0;
    for (int i = 0; i < 3; ++i) {
        /* NV12 has no third plane, so its pointer and stride must both be zero. */
        if (i >= planes) {
            if (frame->planes[i] || frame->strides[i])
                frame_error(self, "picture %u: plane %d set", frame->frame_id, i);
            continue;
        }
        if (!frame->planes[i] || frame->strides[i] < bytes[i]) {
            frame_error(self, "picture %u: plane %d missing or stride %d short", frame->frame_id, i,
                        frame->strides[i]);
            return;
        }
        /* The last row starts stride * (rows - 1) bytes in: 1344 * 719 = 966336 for 720 rows. Just
           the row's own bytes are read, as padding after the last row need not exist. */
        const uint8_t* last = frame->planes[i] + (ptrdiff_t)frame->strides[i] * (rows[i] - 1);
        sum += last[0] + last[bytes[i] - 1];
    }
    (void)sum;
    const int64_t number = read_number(frame->planes[0], frame->strides[0], frame->width, frame->height);
    if (number >= 0) {
        /* Unsigned subtraction, so the result holds even if the identifiers wrap past 32 bits.
           With first_frame 100, picture 103 must show 3. */
        const uint32_t expected = frame->frame_id - self->first_frame;
        if ((uint32_t)number != expected)
            frame_error(self, "picture %u shows number %lld, expected %u", frame->frame_id, (long long)number,
                        expected);
        else
            atomic_fetch_add(&self->numbers_read, 1);
    }
    atomic_fetch_add(&self->frames, 1);
    velmora_mirror_presented(self->client, frame->frame_id, frame->capture_us);
}

static void on_camera_frame(void* context, const velmora_frame* frame) {
    struct host* self = context;
    (void)frame;
    if (atomic_load(&self->destroyed)) atomic_fetch_add(&self->after_destroy, 1);
}

/* Warnings and errors are printed even without HOST_DEBUG, so a failed run shows what the library
   said. */
static void on_log(void* context, char level, const char* line) {
    struct host* self = context;
    if (atomic_load(&self->destroyed)) atomic_fetch_add(&self->after_destroy, 1);
    if (getenv("HOST_DEBUG") || level == 'W' || level == 'E') fprintf(stderr, "library %c %s\n", level, line);
}

/* ---- the simulated phone's process ------------------------------------------------------------ */

static int phone_in = -1;  /* its stdin */
static int phone_out = -1; /* its stdout */
/* Bytes read beyond the last line handed out. They stay for the next read_line, since one read can
   bring several lines. */
static char pending[8192];
static size_t pending_len;

static void start_phone(const char* path) {
    int to_phone[2], from_phone[2];
    if (pipe(to_phone) != 0 || pipe(from_phone) != 0) fail("pipe: %s", strerror(errno));
    /* Empties the stdio buffers before the fork, so that the child holds no copy of unwritten
       output. */
    fflush(NULL);
    phone_pid = fork();
    if (phone_pid < 0) fail("fork: %s", strerror(errno));
    if (phone_pid == 0) {
        dup2(to_phone[0], STDIN_FILENO);
        dup2(from_phone[1], STDOUT_FILENO);
        close(to_phone[0]);
        /* The child must not keep the writing end of its own stdin, or it would not see the end of
           input when stop_phone closes the host's end. */
        close(to_phone[1]);
        close(from_phone[0]);
        close(from_phone[1]);
        execl(path, path, (char*)NULL);
        fprintf(stderr, "host program: cannot run %s: %s\n", path, strerror(errno));
        /* Reached when execl failed. _exit leaves out the exit handlers and buffers inherited from
           the host. */
        _exit(127);
    }
    close(to_phone[0]);
    /* With the host's copy of the writing end closed, read returns 0 once the phone is gone, and
       read_line can tell. */
    close(from_phone[1]);
    phone_in = to_phone[1];
    phone_out = from_phone[0];
}

/* The phone's next line (without its newline), waiting at most WAIT_MS. */
static void read_line(char* line, size_t size) {
    /* One deadline for the whole line, however many reads it takes. */
    const int64_t deadline = now_ms() + WAIT_MS;
    for (;;) {
        char* end = memchr(pending, '\n', pending_len);
        if (end) {
            const size_t length = (size_t)(end - pending);
            if (length >= size) fail("the phone's line is too long");
            memcpy(line, pending, length);
            line[length] = '\0';
            /* The newline goes too: of "ready\nok" (8 bytes), 5 are handed out and 2 remain. The
               remainder may overlap its new place, hence memmove. */
            pending_len -= length + 1;
            memmove(pending, end + 1, pending_len);
            return;
        }
        /* Without this, read would be asked for 0 bytes, and its 0 would pass for the phone having
           ended. */
        if (pending_len == sizeof pending) fail("the phone's line is too long");
        const int64_t left = deadline - now_ms();
        if (left <= 0) fail("the phone did not answer within %d ms", WAIT_MS);
        struct pollfd wait = {phone_out, POLLIN, 0};
        const int ready = poll(&wait, 1, (int)left);
        if (ready < 0 && errno != EINTR) fail("poll: %s", strerror(errno));
        /* A timeout or an interrupting signal goes round again, where the time left is worked out
           anew. */
        if (ready <= 0) continue;
        const ssize_t got = read(phone_out, pending + pending_len, sizeof pending - pending_len);
        if (got == 0) fail("the phone's process ended");
        if (got < 0 && errno != EINTR) fail("read: %s", strerror(errno));
        if (got > 0) pending_len += (size_t)got;
    }
}

/* Sends a command to the phone and gives its answer, which must begin with "ok <command>"; lines
 * before the answer (an action's, say) are appended to `details` when given. */
static void command(const char* text, char* answer, size_t size, char* details, size_t details_size) {
    char line[1024];
    snprintf(line, sizeof line, "%s\n", text);
    const size_t length = strlen(line);
    /* A short write counts as a failure. main ignores SIGPIPE, so a phone that has gone shows here
       as an error. */
    if (write(phone_in, line, length) != (ssize_t)length)
        fail("cannot write to the phone: %s", strerror(errno));
    char word[64];
    sscanf(text, "%63s", word);
    char expected[80];
    snprintf(expected, sizeof expected, "ok %s", word);
    if (details) details[0] = '\0';
    for (;;) {
        read_line(answer, size);
        if (strncmp(answer, "fail ", 5) == 0) fail("the phone answered '%s' to '%s'", answer, text);
        /* Just the beginning is compared, because an answer may carry data, as "ok pair 012345"
           does. */
        if (strncmp(answer, expected, strlen(expected)) == 0) return;
        /* The 2 is for the newline and the terminator. A line that does not fit is left out whole. */
        if (details && strlen(details) + strlen(answer) + 2 < details_size) {
            strcat(details, answer);
            strcat(details, "\n");
        }
    }
}

/* Reads a "key value" line the phone prints at start. */
static void expect_key(const char* key, char* value) {
    char line[256];
    read_line(line, sizeof line);
    const size_t length = strlen(key);
    /* The character after the key is looked at once the key has matched, so it is at worst the
       terminator. Calls must follow the order in which the phone prints its lines. */
    if (strncmp(line, key, length) != 0 || line[length] != ' ')
        fail("the phone printed '%s', expected '%s ...'", line, key);
    copy_text(value, line + length + 1);
}

static void stop_phone(void) {
    close(phone_in); /* the phone stops when its stdin closes */
    const int64_t deadline = now_ms() + WAIT_MS;
    int status = 0;
    for (;;) {
        /* WNOHANG keeps the wait from blocking, so that the deadline applies. */
        const pid_t done = waitpid(phone_pid, &status, WNOHANG);
        if (done == phone_pid) break;
        if (done < 0) fail("waitpid: %s", strerror(errno));
        if (now_ms() > deadline) fail("the phone did not stop after its stdin closed");
        pause_briefly();
    }
    /* The process is reaped and its number may be reused; a later fail must not signal it. */
    phone_pid = -1;
    close(phone_out);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        fail("the phone's process ended with status %d", status);
}

/* ---- conditions waited for -------------------------------------------------------------------- */

static int text_set(void* text) {
    /* Takes the lock itself, so the caller must not hold it, and the text should be a field of
       host. */
    pthread_mutex_lock(&host.lock);
    const int set = ((char*)text)[0] != '\0';
    pthread_mutex_unlock(&host.lock);
    return set;
}

static int code_seen(void* unused) {
    (void)unused;
    pthread_mutex_lock(&host.lock);
    const int seen = host.code_seen;
    pthread_mutex_unlock(&host.lock);
    return seen;
}

static int paired_or_failed(void* unused) {
    (void)unused;
    return text_set(host.paired) || text_set(host.pairing_failed);
}

static int at_least(atomic_int* counter, int count) {
    return atomic_load(counter) >= count;
}

/* Packs a counter and its target into the single argument that eventually passes on. */
struct count_wait {
    atomic_int* counter;
    int count;
};

static int reached(void* argument) {
    const struct count_wait* wait = argument;
    return at_least(wait->counter, wait->count);
}

static int wait_count(atomic_int* counter, int count) {
    struct count_wait wait = {counter, count};
    return eventually(reached, &wait);
}

static int control_available(void* unused) {
    (void)unused;
    pthread_mutex_lock(&host.lock);
    const int available = strcmp(host.control, "available") == 0;
    pthread_mutex_unlock(&host.lock);
    return available;
}

/* Gives main a private copy to compare or print while callbacks may be rewriting the field. */
static void locked_copy(char* target, const char* source) {
    pthread_mutex_lock(&host.lock);
    copy_text(target, source);
    pthread_mutex_unlock(&host.lock);
}

/* ---- the run ---------------------------------------------------------------------------------- */

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: %s SIMULATED_PHONE_PROGRAM\n", argv[0]);
        return 2;
    }
    if (pthread_mutex_init(&host.lock, NULL) != 0) fail("pthread_mutex_init");
    /* A write to a phone that has ended then returns an error, which command can report, instead
       of killing the host. */
    signal(SIGPIPE, SIG_IGN);

    start_phone(argv[1]);
    char address[TEXT_MAX], video[TEXT_MAX], first[TEXT_MAX], line[1024], details[4096];
    expect_key("address", address);
    expect_key("video", video);
    expect_key("first_frame", first);
    read_line(line, sizeof line);
    if (strcmp(line, "ready") != 0) fail("the phone printed '%s', expected 'ready'", line);
    if (sscanf(video, "%d %d", &host.width, &host.height) != 2) fail("video line '%s'", video);
    host.first_frame = (uint32_t)strtoul(first, NULL, 10);

    velmora_host record;
    /* Members not assigned below stay null. */
    memset(&record, 0, sizeof record);
    record.context = &host;
    record.secret_get = secret_get;
    record.secret_set = secret_set;
    record.secret_remove = secret_remove;
    record.event = on_event;
    record.frame = on_frame;
    record.camera_frame = on_camera_frame;
    record.log = on_log;
    velmora_client* client = velmora_client_create("C Desk", NULL, &record);
    if (!client) fail("velmora_client_create returned NULL");
    host.client = client;
    if (velmora_paired_count(client) != 0) fail("a new client has a paired phone");

    /* Pairing by code: the code the library asks about is the one the phone shows. */
    if (velmora_pair_with_code(client, address) != 0) fail("velmora_pair_with_code(%s)", address);
    command("pair", line, sizeof line, NULL, 0);
    unsigned phone_code = 0;
    /* Read as decimal, so leading zeros do no harm: "012345" gives 12345, as the event's number
       would. */
    if (sscanf(line, "ok pair %u", &phone_code) != 1) fail("pair answer '%s'", line);
    if (!eventually(code_seen, NULL)) fail("no pairing code event");
    pthread_mutex_lock(&host.lock);
    const uint32_t asked = host.code;
    pthread_mutex_unlock(&host.lock);
    if (asked != phone_code) fail("pairing code %06u, the phone shows %06u", asked, phone_code);
    velmora_answer_code(client, 1);
    if (!eventually(paired_or_failed, NULL)) fail("pairing did not end");
    if (text_set(host.pairing_failed)) fail("pairing failed: %s", host.pairing_failed);
    if (velmora_paired_count(client) != 1) fail("paired count is not 1");
    char* id = velmora_paired_id(client, 0);
    char* name = velmora_paired_name(client, 0);
    if (!id || !name || strcmp(name, "Simulated Phone") != 0) fail("the paired phone's id or name");
    char expected_paired[TEXT_MAX];
    snprintf(expected_paired, sizeof expected_paired, "%s %s", id, name);
    if (strcmp(host.paired, expected_paired) != 0)
        fail("paired event '%s', expected '%s'", host.paired, expected_paired);
    velmora_free(name);

    /* Connecting: the status line names the phone. */
    if (velmora_set_phone_address(client, address) != 0) fail("velmora_set_phone_address");
    if (velmora_connect(client, id) != 0) fail("velmora_connect");
    /* The identifier was needed until the connect; the name was released earlier. */
    velmora_free(id);
    char status[TEXT_MAX];
    if (!wait_count(&host.connected, 1)) {
        locked_copy(status, host.status);
        fail("no connected status (last: '%s')", status);
    }
    locked_copy(status, host.status);
    if (strcmp(status, "connected Simulated Phone") != 0) fail("status '%s'", status);
    velmora_status_watch(client, 1);
    if (!wait_count(&host.system_status, 1)) fail("no system status event");

    /* The phone's clipboard text. */
    command("clipboard from the phone", line, sizeof line, NULL, 0);
    if (!eventually(text_set, host.clipboard)) fail("no clipboard event");
    if (strcmp(host.clipboard, "from the phone") != 0) fail("clipboard event '%s'", host.clipboard);

    /* A notification, answered with a reply (through its action that takes one) and dismissed. */
    command("notify m1 Ana reply", line, sizeof line, NULL, 0);
    if (!wait_count(&host.posted, 1)) fail("no notification event");
    char notification[TEXT_MAX];
    locked_copy(notification, host.notification_id);
    velmora_notification_reply(client, "m1", "on my way");
    velmora_notification_dismiss(client, notification);
    command("actions 2", line, sizeof line, details, sizeof details);
    /* "actions 2" has waited for both, and the order does not matter here. The 1 is the index of
       the phone's "Reply" action; 0 is "Mark as read". */
    if (!strstr(details, "action m1 1 reply on my way\n") || !strstr(details, "action m1 dismiss\n"))
        fail("the phone saw these notification actions:\n%s(notification id '%s')", details, notification);

    /* Mirroring: pictures of the phone's size, each showing its own number. */
    if (velmora_mirror_start(client, 0) != 0) fail("velmora_mirror_start");
    if (!wait_count(&host.numbers_read, 5)) {
        fail("pictures: %d, numbers read: %d (%s)", atomic_load(&host.frames),
             atomic_load(&host.numbers_read), host.frame_error);
    }
    /* Five good pictures are not enough: one bad picture among them fails the run too. */
    if (text_set(host.frame_error)) fail("%s", host.frame_error);

    /* Input, in the units of a view half the picture's size. */
    command("control", line, sizeof line, NULL, 0);
    if (!eventually(control_available, NULL)) fail("remote control not available (last '%s')", host.control);
    velmora_control_view(client, host.width / 2.0, host.height / 2.0);
    /* In a view of half the size, a quarter of the picture's width is the middle: for 1280x720 the
       view is 640x360 and the pointer goes to (320, 180). */
    velmora_control_pointer(client, VELMORA_POINTER_DOWN, host.width / 4.0, host.height / 4.0, 1);
    velmora_control_pointer(client, VELMORA_POINTER_UP, host.width / 4.0, host.height / 4.0, 1);
    velmora_control_text(client, "hi");
    velmora_control_action(client, VELMORA_ACTION_HOME);
    command("input 4", line, sizeof line, NULL, 0);
    /* The 31 characters are the whole expected text, so events applied after these four would not
       fail the check, but one in between would. */
    if (strncmp(line, "ok input down up text:hi global", 31) != 0) fail("the phone applied: %s", line);

    /* Destroy while notifications and pictures are arriving. */
    const int posted = atomic_load(&host.posted);
    const int frames = atomic_load(&host.frames);
    /* The phone answers at once and keeps posting the same 50 keys until "drain", so posts are
       still under way during the destroy. */
    command("flood 50", line, sizeof line, NULL, 0);
    if (!wait_count(&host.posted, posted + 5)) fail("the flood of notifications did not arrive");
    if (!wait_count(&host.frames, frames + 3)) fail("pictures stopped coming");
    velmora_client_destroy(client);
    /* Stored after the return, so callbacks that finish while the destroy is still running are not
       counted as late. */
    atomic_store(&host.destroyed, 1);
    /* Whatever the phone still sends now has nowhere to go. */
    command("drain", line, sizeof line, NULL, 0);
    if (text_set(host.frame_error)) fail("%s", host.frame_error);
    /* Read after the drain, which gives late callbacks time to show up. */
    const int late = atomic_load(&host.after_destroy);
    if (late != 0) fail("%d callbacks after velmora_client_destroy returned", late);

    stop_phone();
    /* secret_remove takes the lock, so the mutex has to outlive this call. */
    release_secrets(&host);
    pthread_mutex_destroy(&host.lock);
    printf("host program: paired, connected, %d pictures (%d numbers read), %d notifications; no callback "
           "after destroy\n",
           atomic_load(&host.frames), atomic_load(&host.numbers_read), atomic_load(&host.posted));
    return 0;
}
