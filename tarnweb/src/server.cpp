/* The server's records and its threads: settings and connection table, the two
 * log files (in ZELTO_HTTP_LOGDIR, else the etc directory; each at most 16 MiB
 * before it is renamed to .1), the listening socket and its listener thread, one thread per
 * connection with its line reader, and stopping.
 *
 * The connection table takes no lock. A slot is free exactly when its socket
 * reads 0. The listener writes a slot only while it is free (or starting, before
 * the connection thread runs); afterwards only the connection thread writes it,
 * and it releases the slot as its last act: pointer fields null first, then
 * socket 0 stored with release order, which the listener's free test reads with
 * acquire order. `id` is read by every thread's tarnweb_getsid while slots
 * change owner, so it is always read and written atomically. */
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sched.h>
#include <semaphore.h>
#include <signal.h>
#include <strings.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <mutex>

#include "syscalls.h"
#include "tarnweb_private.h"

namespace tarnweb {

CONFIG config;
CONNECTION *conn;
LOCKS Lock = {PTHREAD_MUTEX_INITIALIZER};
char program_name[255];

syscall_table tw_sys = {::recv, ::send, ::accept, ::calloc, ::bind};

enum {
    LISTEN_BACKLOG = 50,
    THREAD_STACK = 65536,
    RETRY_PAUSE_US = 100000, /* after an accept or a thread start that failed for lack of resources */
    SPARE_RECORDS = 16,      /* freed request records kept for the next requests */
    SPARE_RECORDS_IDLE = 2,   /* ... once every connection has ended */
    SOCKET_FIELD_MAX = 32767, /* largest descriptor the 16-bit socket field holds */
    BUSY_POLL_MS = 1000,      /* the stop flag is looked at this often while every slot is busy */
    EVICT_PAUSE_MS = 50,      /* between looks for a connection to evict */
    EVICT_WAIT_MS = 1000,     /* longest wait for an evicted connection's slot */
    PARK_MS = 2000,           /* a connection thread waits this long for the next connection */
    LOG_PATH_BUFFER = 4096,   /* PATH_MAX */
    LOG_MESSAGE_BUFFER = 1024
};

static int ListenSocket = -1;
/* The listener's stop flag; set from a signal handler, read by the listener. */
static std::atomic<int> stopping{0};
/* Set once the stopper has shut the listening socket down; only then may the
 * listener close it, so that its descriptor number is never reused while a
 * shutdown is still to be made on it. */
static std::atomic<int> listener_woken{0};
/* The "Stopping" line is written once, by whichever path gets there first. */
static std::atomic<bool> stop_announced{false};
/* The signal that stopped the server, 0 while none has. */
static std::atomic<int> stop_signo{0};

/* Whoever moves the listener out of "not started" owns the listening socket's
 * close: the listener as it leaves, or server_shutdown when no listener ever ran. */
enum { LISTENER_NOT_STARTED, LISTENER_RUNNING, LISTENER_GONE };
static std::atomic<int> listener_state{LISTENER_NOT_STARTED};

/* ---- logs ---- */

/* A log that would grow beyond this is renamed to its name with ".1" (in
 * place of the one before) and a new one started: each log takes at most
 * twice this on disk, however busy or hostile its clients are. */
static const off_t LOG_MAX_BYTES = 16 << 20;

/* One line at a time, so that a full log is renamed once. */
static std::mutex log_mutex;

/* Where the logs go: the environment variable ZELTO_HTTP_LOGDIR, else the etc
 * directory. A directory that does not exist turns the logs off. */
static const char *log_dir()
{
    const char *dir = getenv("ZELTO_HTTP_LOGDIR");
    return dir && dir[0] ? dir : config.server_etc_dir;
}

/* The log opened for appending, created with mode 0640; -1 when it cannot be
 * opened. Its name is never followed as a symbolic link, so that a link put in
 * place of the log leads nowhere, and only a regular file takes lines (a FIFO
 * put there would block the writer, a device take the lines elsewhere). */
static int open_log(const char *path)
{
    int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0640);
    if (fd < 0)
        return -1;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return -1;
    }
    return fd;
}

static void append_log(const char *filename, int loglevel, bool with_level, const char *format,
                       va_list ap)
{
    char path[LOG_PATH_BUFFER];
    int n = snprintf(path, sizeof(path), "%s/%s", log_dir(), filename);
    /* A cut path would name another file. */
    if (n < 0 || (size_t)n >= sizeof(path))
        return;
    fixslashes(path);
    char message[LOG_MESSAGE_BUFFER];
    vsnprintf(message, sizeof(message) - 1, format, ap);
    time_t now = time(nullptr);
    struct tm tm;
    localtime_r(&now, &tm);
    char stamp[64];
    strftime(stamp, sizeof(stamp), "%b %d %H:%M:%S", &tm);
    char line[LOG_MESSAGE_BUFFER + 96];
    int length = with_level
                     ? snprintf(line, sizeof(line), "%s - [%d] %s\n", stamp, loglevel, message)
                     : snprintf(line, sizeof(line), "%s - %s\n", stamp, message);
    if (length <= 0 || (size_t)length >= sizeof(line))
        return;

    std::lock_guard<std::mutex> guard(log_mutex);
    int fd = open_log(path);
    if (fd < 0)
        return;
    struct stat st;
    if (fstat(fd, &st) == 0 && st.st_size > 0 && st.st_size + length > LOG_MAX_BYTES) {
        close(fd);
        char older[LOG_PATH_BUFFER + 2];
        snprintf(older, sizeof(older), "%s.1", path);
        if (rename(path, older) != 0 || (fd = open_log(path)) < 0)
            return;
    }
    for (int done = 0; done < length;) {
        ssize_t written = write(fd, line + done, (size_t)(length - done));
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            break;
        done += (int)written;
    }
    close(fd);
}

/* The five directories from the base directory, each cut to 253 characters,
 * with their slashes fixed. */
static void set_dirs(const char *base)
{
    char *dirs[] = {config.server_base_dir, config.server_bin_dir, config.server_cgi_dir,
                    config.server_etc_dir, config.server_htdocs_dir};
    static const char *const formats[] = {"%s", "%s/bin", "%s/cgi-bin", "%s/etc", "%s/htdocs"};
    for (size_t i = 0; i < sizeof(dirs) / sizeof(dirs[0]); i++) {
        snprintf(dirs[i], 254, formats[i], base);
        fixslashes(dirs[i]);
    }
}

void logaccess(int loglevel, const char *format, ...)
{
    if (loglevel > config.server_loglevel)
        return;
    va_list ap;
    va_start(ap, format);
    append_log("access.log", loglevel, true, format, ap);
    va_end(ap);
}

void logerror(const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    append_log("error.log", 0, false, format, ap);
    va_end(ap);
}

void logevent(int sid, connection_event event, const char *format, ...)
{
    if (conn == nullptr || sid < 0 || sid >= config.server_maxconn)
        return;
    CONNECTION *c = &conn[sid];
    unsigned bit = 1u << event;
    if (c->logged & bit)
        return;
    c->logged |= bit;
    char message[LOG_MESSAGE_BUFFER];
    va_list ap;
    va_start(ap, format);
    vsnprintf(message, sizeof(message), format, ap);
    va_end(ap);
    char address[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &c->ClientAddr.sin_addr, address, sizeof(address));
    logerror("%s - %s", address, message);
}

/* ---- connection table ---- */

static unsigned long slot_id(const CONNECTION *c)
{
    return __atomic_load_n(&c->id, __ATOMIC_RELAXED);
}

static void set_slot_id(CONNECTION *c, unsigned long id)
{
    __atomic_store_n(&c->id, id, __ATOMIC_RELAXED);
}

static bool slot_is_free(const CONNECTION *c)
{
    return __atomic_load_n(&c->socket, __ATOMIC_ACQUIRE) == 0;
}

/* A request record (about 80 KiB) is a mapping of its own rather than a malloc
 * block. Connection threads allocate from per-thread malloc arenas, and a
 * freed block of this size stays resident in its arena after the thread has
 * ended (malloc_trim does not shrink those arenas either): 50 clients that
 * come and go would leave 4 MiB behind. Mapping and unmapping a record for
 * every request halves the rate of short connections (each fresh record's
 * pages are faulted in and zeroed again), so freed records wait for the next
 * requests (under Lock.Global): as many as SPARE_RECORDS while clients come
 * and go, and SPARE_RECORDS_IDLE once the last connection has ended. The
 * others go back to the system at once. */
static CONNDATA *spare_records[SPARE_RECORDS];
static int spare_count = 0;

/* A zeroed record; null when the system has no memory for it. */
static CONNDATA *new_record()
{
    CONNDATA *record = nullptr;
    pthread_mutex_lock(&Lock.Global);
    if (spare_count > 0)
        record = spare_records[--spare_count];
    pthread_mutex_unlock(&Lock.Global);
    if (record != nullptr) {
        /* The reply buffer holds a C string: emptying it is enough, and saves
         * writing 64 KiB for every request. */
        size_t before = offsetof(CONNDATA, out_ReplyData);
        size_t after = before + sizeof(record->out_ReplyData);
        memset(record, 0, before);
        memset(reinterpret_cast<char *>(record) + after, 0, sizeof(CONNDATA) - after);
        record->out_ReplyData[0] = '\0';
        return record;
    }
    void *mapped = mmap(nullptr, sizeof(CONNDATA), PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return mapped == MAP_FAILED ? nullptr : static_cast<CONNDATA *>(mapped);
}

static void free_record(CONNDATA *record)
{
    if (record == nullptr)
        return;
    pthread_mutex_lock(&Lock.Global);
    if (spare_count < SPARE_RECORDS) {
        spare_records[spare_count++] = record;
        record = nullptr;
    }
    pthread_mutex_unlock(&Lock.Global);
    if (record != nullptr)
        munmap(record, sizeof(CONNDATA));
}

/* A connection thread that ends while no connection is left gives back the
 * spare records above what an idle server keeps. */
static void trim_spare_records()
{
    /* Every ending thread frees its slot (a sequentially consistent store)
     * before it looks at the others with sequentially consistent loads, so
     * that of threads ending together at least one sees all slots free. */
    for (int sid = 0; sid < config.server_maxconn; sid++)
        if (__atomic_load_n(&conn[sid].socket, __ATOMIC_SEQ_CST) != 0)
            return;
    CONNDATA *surplus[SPARE_RECORDS];
    int count = 0;
    pthread_mutex_lock(&Lock.Global);
    while (spare_count > SPARE_RECORDS_IDLE)
        surplus[count++] = spare_records[--spare_count];
    pthread_mutex_unlock(&Lock.Global);
    for (int i = 0; i < count; i++)
        munmap(surplus[i], sizeof(CONNDATA));
}

int spare_record_count()
{
    pthread_mutex_lock(&Lock.Global);
    int count = spare_count;
    pthread_mutex_unlock(&Lock.Global);
    return count;
}

static void free_buffers(CONNECTION *c)
{
    free_record(c->dat);
    c->dat = nullptr;
}

/* ---- streams' share of the slots ---- */

enum { SLOTS_KEPT_FROM_STREAMS = 5 };
static std::atomic<int> streams_held{0};

static void end_stream(CONNECTION *c)
{
    if (c->streaming)
        streams_held.fetch_sub(1);
    c->streaming = 0;
}

void begin_stream(int sid)
{
    CONNECTION *c = &conn[sid];
    if (c->streaming)
        return;
    int limit = config.server_maxconn - SLOTS_KEPT_FROM_STREAMS;
    if (limit < 1)
        limit = 1;
    if (streams_held.fetch_add(1) >= limit) {
        streams_held.fetch_sub(1);
        logevent(sid, event_stream_limit, "Stream refused: %d streams hold every slot they may",
                 limit);
        error_reply(sid, 503, "Service Unavailable",
                    "Too many streams are open. Please try again shortly.", "Retry-After: 5");
    }
    c->streaming = 1;
}

/* Zeroes every field but socket. */
static void clear_slot(CONNECTION *c)
{
    free_buffers(c);
    end_stream(c);
    if (c->waker > 0)
        close(c->waker);
    c->waker = 0;
    free(c->in_buf);
    c->in_buf = nullptr;
    c->in_start = c->in_end = 0;
    c->handle = pthread_t();
    memset(&c->ClientAddr, 0, sizeof(c->ClientAddr));
    c->ctime = 0;
    c->atime = 0;
    __atomic_store_n(&c->wait_since_ms, 0LL, __ATOMIC_RELAXED);
    c->deadline_ms = 0;
    c->send_deadline_ms = 0;
    c->body_left = c->body_read = 0;
    c->body_start_ms = 0;
    c->logged = 0;
    __atomic_store_n(&c->state, (int)SLOT_STARTING, __ATOMIC_RELAXED);
    set_slot_id(c, 0);
}

/* ---- slot states ---- */

static int slot_state_of(const CONNECTION *c)
{
    return __atomic_load_n(&c->state, __ATOMIC_ACQUIRE);
}

/* Moves the slot from one state to another; false when it was not in `from`. */
static bool move_slot(CONNECTION *c, int from, int to)
{
    return __atomic_compare_exchange_n(&c->state, &from, to, false, __ATOMIC_ACQ_REL,
                                       __ATOMIC_ACQUIRE);
}

bool request_arrived(int sid)
{
    return move_slot(&conn[sid], SLOT_WAITING, SLOT_SERVING);
}

void begin_closing(CONNECTION *c)
{
    for (;;) {
        int state = slot_state_of(c);
        if (state == SLOT_CLOSING)
            return;
        if (state == SLOT_EVICTING)
            sched_yield();
        else if (move_slot(c, state, SLOT_CLOSING))
            return;
    }
}

/* Frees the slot of the connection that has waited longest for its request:
 * its thread sees the end of the stream and ends it. False when no connection
 * waits for a request. */
static bool evict_longest_waiting()
{
    int victim = -1;
    long long since = 0;
    for (int sid = 0; sid < config.server_maxconn; sid++) {
        CONNECTION *c = &conn[sid];
        long long began = waiting_for_request_since(c);
        if (began != 0 && (victim < 0 || began < since)) {
            victim = sid;
            since = began;
        }
    }
    if (victim < 0)
        return false;
    CONNECTION *c = &conn[victim];
    if (!move_slot(c, SLOT_WAITING, SLOT_EVICTING))
        return true; /* its request came meanwhile; look again */
    shutdown(__atomic_load_n(&c->socket, __ATOMIC_RELAXED), SHUT_RDWR);
    char address[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &c->ClientAddr.sin_addr, address, sizeof(address));
    __atomic_store_n(&c->state, (int)SLOT_EVICTED, __ATOMIC_RELEASE);
    logerror("%s - Connection closed for a new client after waiting %lld ms for its request: every "
             "slot was busy",
             address, monotonic_ms() - since);
    return true;
}

/* glibc keeps the stacks of ended threads for later threads and, of each,
 * leaves resident the 16 KiB just below where the thread ended: memory that
 * every connection once open at the same time keeps. A connection thread about
 * to end therefore hands back the pages of its stack below its current frame,
 * less a page for the calls still to come; anything it touches there later
 * is mapped again, zeroed. */
static void release_stack_pages()
{
    pthread_attr_t attributes;
    if (pthread_getattr_np(pthread_self(), &attributes) != 0)
        return;
    void *lowest = nullptr;
    size_t size = 0;
    int status = pthread_attr_getstack(&attributes, &lowest, &size);
    pthread_attr_destroy(&attributes);
    if (status != 0)
        return;
    /* The frame address, not a local's: sanitizers may keep locals on a stack
     * of their own elsewhere. Nothing outside this thread's stack is touched. */
    uintptr_t frame = (uintptr_t)__builtin_frame_address(0);
    uintptr_t base = (uintptr_t)lowest;
    if (frame <= base || frame > base + size)
        return;
    uintptr_t page = (uintptr_t)sysconf(_SC_PAGESIZE);
    uintptr_t low = (base + page - 1) & ~(page - 1);
    uintptr_t high = (frame - page) & ~(page - 1);
    if (high > low)
        madvise((void *)low, high - low, MADV_DONTNEED);
}

/* The connection thread's last act on its slot. */
static void release_slot(CONNECTION *c)
{
    begin_closing(c);
    clear_slot(c);
    __atomic_store_n(&c->socket, (short)0, __ATOMIC_SEQ_CST); /* see trim_spare_records */
}

/* ---- connection threads that wait for the next connection ----
 *
 * A thread that has served its connection to the end waits up to PARK_MS for
 * the listener to hand it the next one instead of ending: a thread per
 * connection costs a thread start and, at its end, glibc's and our hand-back
 * of its stack pages (two madvise calls, each flushing the TLBs of every CPU
 * that runs a thread of the process). A thread that gets none in time ends,
 * so that the memory of a crowd that has left goes back to the system. The
 * list has a lock of its own, so that handing over a connection never waits
 * for a request record being taken or given back. */
struct parked_thread {
    sem_t ready;          /* posted once the listener has handed it a connection */
    std::atomic<int> sid; /* -1 until then */
    parked_thread *next;
};
static parked_thread *parked_threads = nullptr;
static pthread_mutex_t park_lock = PTHREAD_MUTEX_INITIALIZER;

/* Gives the new connection of slot sid to a waiting thread; false when none
 * waits. The thread is woken after the lock is released, so that it does not
 * wake only to wait for the lock. */
static bool hand_to_parked_thread(int sid)
{
    pthread_mutex_lock(&park_lock);
    parked_thread *p = parked_threads;
    if (p != nullptr) {
        parked_threads = p->next;
        p->sid.store(sid, std::memory_order_release);
    }
    pthread_mutex_unlock(&park_lock);
    /* The thread may go on and end its wait as soon as the count rises; its
     * semaphore may then be gone, which sem_post allows. */
    if (p != nullptr)
        sem_post(&p->ready);
    return p != nullptr;
}

/* Waits for the semaphore until the deadline (monotonic); false when it passed. */
static bool wait_until(sem_t *semaphore, const struct timespec *until)
{
    for (;;) {
        if (until == nullptr ? sem_wait(semaphore) == 0
                             : sem_clockwait(semaphore, CLOCK_MONOTONIC, until) == 0)
            return true;
        if (errno != EINTR)
            return false;
    }
}

/* The slot of the next connection for this thread, or -1 when none came in time. */
static int wait_for_next_connection()
{
    parked_thread self;
    sem_init(&self.ready, 0, 0);
    self.sid.store(-1, std::memory_order_relaxed);
    struct timespec until;
    clock_gettime(CLOCK_MONOTONIC, &until);
    until.tv_sec += PARK_MS / 1000;
    pthread_mutex_lock(&park_lock);
    self.next = parked_threads;
    parked_threads = &self;
    pthread_mutex_unlock(&park_lock);

    if (!wait_until(&self.ready, &until)) {
        /* Time is up, unless the listener has taken this thread meanwhile:
         * then its connection is on the way. */
        bool listed = false;
        pthread_mutex_lock(&park_lock);
        for (parked_thread **p = &parked_threads; *p != nullptr; p = &(*p)->next)
            if (*p == &self) {
                *p = self.next;
                listed = true;
                break;
            }
        pthread_mutex_unlock(&park_lock);
        if (!listed)
            wait_until(&self.ready, nullptr);
    }
    sem_destroy(&self.ready);
    return self.sid.load(std::memory_order_acquire);
}

int tarnweb_getsid()
{
    if (config.server_maxconn <= 0 || conn == nullptr)
        return -1;
    unsigned long self = (unsigned long)pthread_self();
    for (int sid = 0; sid < config.server_maxconn; sid++)
        if (slot_id(&conn[sid]) == self)
            return sid;
    return -1;
}

static void take_settings(const settings &s, request_handler handler)
{
    memset(&config, 0, sizeof(config));
    snprintf(config.server_hostname, sizeof(config.server_hostname), "%s",
             s.hostname ? s.hostname : "any");
    config.server_port = s.port;
    config.server_loglevel = s.loglevel;
    config.server_maxconn = s.maxconn;
    config.server_maxidle_ms = s.idle_ms;
    config.server_request_line_wait_ms = s.request_line_wait_ms;
    config.server_header_timeout_ms = s.header_timeout_ms;
    config.server_body_min_rate = s.body_min_rate;
    config.server_max_body = s.max_body;
    config.takes_body = s.takes_body;
    config.server_bind_attempts = s.bind_attempts > 0 ? s.bind_attempts : 1;
    config.server_bind_retry_ms = s.bind_retry_ms;
    config.handler = handler;
    config.on_stop_signal = s.on_stop_signal;
    snprintf(program_name, sizeof(program_name), "%s", s.program_name ? s.program_name : "");
    set_dirs(s.base_dir ? s.base_dir : "");
}

int init(const settings &s, request_handler handler)
{
    static std::atomic<bool> started{false};
    if (started.load()) {
        fprintf(stderr, "%s is already running\n", TARNWEB_SERVER_STRING);
        return -1;
    }
    printf("%s\r\n", TARNWEB_SERVER_STRING);
    take_settings(s, handler);
    if (handler == nullptr) {
        fprintf(stderr, "%s: no request handler\n", TARNWEB_SERVER_STRING);
        return -1;
    }
    logaccess(0, "Starting %s", TARNWEB_SERVER_STRING);
    /* At least one record, so that a table of 0 slots is not taken for a failed allocation. */
    size_t slots = config.server_maxconn > 0 ? (size_t)config.server_maxconn : 1;
    conn = (CONNECTION *)tw_sys.calloc(slots, sizeof(CONNECTION));
    if (conn == nullptr) {
        fprintf(stderr, "Cannot allocate the connection table for %d connections\n",
                config.server_maxconn);
        logerror("Cannot allocate the connection table for %d connections", config.server_maxconn);
        return -1;
    }
    if (sockinit() != 0) {
        free(conn);
        conn = nullptr;
        return -1;
    }
    started = true;
    return 0;
}

/* ---- listening socket ---- */

static bool lookup_host(const char *name, struct in_addr *address)
{
    struct addrinfo hints;
    memset(&hints, 0, sizeof(hints));
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo *found = nullptr;
    if (getaddrinfo(name, nullptr, &hints, &found) != 0 || found == nullptr)
        return false;
    *address = ((struct sockaddr_in *)found->ai_addr)->sin_addr;
    freeaddrinfo(found);
    return true;
}

static void sleep_ms(long ms)
{
    struct timespec left = {ms / 1000, (ms % 1000) * 1000000L};
    while (ms > 0 && nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

static void close_listening_socket()
{
    if (ListenSocket >= 0)
        close(ListenSocket);
    ListenSocket = -1;
}

int sockinit()
{
    /* Ports above 32767 are shown as the port they are. */
    unsigned short port = (unsigned short)config.server_port;
    printf("Binding to 'http://%s:%d/'...", config.server_hostname, port);
    fflush(stdout);

    ListenSocket = socket(AF_INET, SOCK_STREAM, 0);
    int on = 1;
    if (setsockopt(ListenSocket, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) < 0)
        perror("setsockopt(SO_REUSEADDR) failed");

    struct sockaddr_in address;
    memset(&address, 0, sizeof(address));
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    if (strcasecmp(config.server_hostname, "ANY") == 0) {
        address.sin_addr.s_addr = htonl(INADDR_ANY);
    } else if (!lookup_host(config.server_hostname, &address.sin_addr)) {
        printf("DNS Lookup failure.\r\n");
        close_listening_socket();
        return -1;
    }

    int bind_errno = 0;
    bool bound = false;
    for (int attempt = 0; attempt < config.server_bind_attempts && !bound; attempt++) {
        bound = tw_sys.bind(ListenSocket, (struct sockaddr *)&address, sizeof(address)) == 0;
        if (!bound) {
            bind_errno = errno;
            sleep_ms(config.server_bind_retry_ms);
        }
    }
    /* The process goes on after a failure, so the line begun above is ended. */
    if (!bound) {
        logerror("bind() error [%s:%d]", config.server_hostname, port);
        printf("failed.\r\n");
        fflush(stdout);
        errno = bind_errno;
        perror("\nBind error");
        close_listening_socket();
        return -1;
    }
    if (listen(ListenSocket, LISTEN_BACKLOG) < 0) {
        logerror("listen() error");
        printf("failed.\r\n");
        close_listening_socket();
        return -1;
    }
    printf("OK.\r\n");
    setsigs();
    return 0;
}

/* ---- stopping ---- */

/* SIGINT and SIGTERM as the server found them. */
static struct sigaction earlier_int, earlier_term;
static std::atomic<bool> signals_taken{false};

static void restore_signals()
{
    if (!signals_taken.exchange(false))
        return;
    sigaction(SIGINT, &earlier_int, nullptr);
    sigaction(SIGTERM, &earlier_term, nullptr);
}

/* The part of stopping that is safe in a signal handler: raise the flag and shut
 * the listening socket down, which wakes an accept blocked on it at once (closing
 * the descriptor would not, and could hand its number to another open while the
 * listener still uses it). The listener closes the socket as it leaves. */
static void stop_listener()
{
    if (stopping.exchange(1) != 0)
        return;
    if (ListenSocket >= 0)
        shutdown(ListenSocket, SHUT_RDWR);
    listener_woken.store(1);
}

static void announce_stop()
{
    if (stop_announced.exchange(true))
        return;
    logaccess(0, "Stopping %s", TARNWEB_SERVER_STRING);
    fflush(stdout);
}

/* The rest of a stop signal's work, made by the listener as it leaves, with the
 * signals handed back: the process ends as it would have without the server,
 * or as the embedder says. */
static void end_process(int signo)
{
    fflush(stdout);
    if (config.on_stop_signal != nullptr)
        config.on_stop_signal(signo);
    else
        kill(getpid(), signo);
}

static void stop_signal(int signo)
{
    int saved = errno;
    int none = 0;
    stop_signo.compare_exchange_strong(none, signo);
    stop_listener();
    errno = saved;
}

void server_shutdown()
{
    announce_stop();
    stop_listener();
    restore_signals();
    int not_started = LISTENER_NOT_STARTED;
    if (listener_state.compare_exchange_strong(not_started, LISTENER_GONE))
        close_listening_socket();
    fflush(stdout);
}

void setsigs()
{
    struct sigaction action;
    memset(&action, 0, sizeof(action));
    action.sa_handler = stop_signal;
    sigemptyset(&action.sa_mask);
    sigaddset(&action.sa_mask, SIGCHLD);
    sigaddset(&action.sa_mask, SIGHUP);
    sigaddset(&action.sa_mask, SIGALRM);
    action.sa_flags = 0;
    sigaction(SIGINT, &action, &earlier_int);
    sigaction(SIGTERM, &action, &earlier_term);
    signals_taken = true;
    signal(SIGCHLD, SIG_IGN);
    signal(SIGPIPE, SIG_IGN);
}

/* ---- listener ---- */

static int first_free_slot()
{
    for (int sid = 0; sid < config.server_maxconn; sid++)
        if (slot_is_free(&conn[sid]))
            return sid;
    return -1;
}

/* True when a new client waits to be accepted, within the time. */
static bool client_waiting(long ms)
{
    struct pollfd listening = {ListenSocket, POLLIN, 0};
    return poll(&listening, 1, (int)ms) > 0;
}

/* A free slot for the next client. While every slot is busy, a client that
 * comes gets the slot of the connection that has waited longest for its
 * request; while none waits, the listener looks again every EVICT_PAUSE_MS.
 * -1 once the stop flag is raised. */
static int take_free_slot()
{
    for (;;) {
        int sid = first_free_slot();
        if (sid >= 0)
            return sid;
        if (stopping.load())
            return -1;
        if (!client_waiting(BUSY_POLL_MS) || stopping.load())
            continue;
        if (!evict_longest_waiting()) {
            sleep_ms(EVICT_PAUSE_MS);
            continue;
        }
        /* The evicted connection's thread frees its slot within moments. */
        long long until = monotonic_ms() + EVICT_WAIT_MS;
        while (first_free_slot() < 0 && monotonic_ms() < until && !stopping.load())
            usleep(200);
    }
}

/* A descriptor of 0 would read as a free slot and one above 32767 does not fit
 * the socket field: such a descriptor is moved to the lowest free number above 0.
 * Returns the descriptor to use, or -1 when the connection had to be refused
 * (it is then closed). */
static int fit_descriptor(int fd)
{
    if (fd > 0 && fd <= SOCKET_FIELD_MAX)
        return fd;
    int moved = fcntl(fd, F_DUPFD, 1);
    close(fd);
    if (moved > 0 && moved <= SOCKET_FIELD_MAX)
        return moved;
    if (moved >= 0)
        close(moved);
    logerror("Connection refused: descriptor %d does not fit the connection table", fd);
    return -1;
}

static void *connection_thread(void *x)
{
    pthread_detach(pthread_self());
    for (int sid = (int)(intptr_t)x; sid >= 0; sid = wait_for_next_connection())
        htloop((void *)(intptr_t)sid);
    trim_spare_records();
    release_stack_pages();
    return nullptr;
}

/* Hands a new connection to a thread of its own; false when the system has
 * none to give (the connection is then closed and its slot freed). */
static bool start_connection(int sid, int fd, const pthread_attr_t *attributes)
{
    CONNECTION *c = &conn[sid];
    set_slot_id(c, 1);
    __atomic_store_n(&c->socket, (short)fd, __ATOMIC_RELEASE);
    /* The thread stores its own handle: once started it may end and free
     * the slot before thread creation has returned here. */
    if (hand_to_parked_thread(sid))
        return true;
    pthread_t thread;
    if (pthread_create(&thread, attributes, connection_thread, (void *)(intptr_t)sid) == 0)
        return true;
    logerror("htloop() failed...");
    close(fd);
    set_slot_id(c, 0);
    __atomic_store_n(&c->socket, (short)0, __ATOMIC_RELEASE);
    return false;
}

void *accept_loop(void *x)
{
    (void)x;
    int not_started = LISTENER_NOT_STARTED;
    if (!listener_state.compare_exchange_strong(not_started, LISTENER_RUNNING))
        return nullptr;

    pthread_attr_t attributes;
    bool ready = pthread_attr_init(&attributes) == 0;
    if (!ready)
        logerror("pthread_attr_init()");
    else if (pthread_attr_setstacksize(&attributes, THREAD_STACK) != 0) {
        logerror("pthread_attr_setstacksize()");
        pthread_attr_destroy(&attributes);
        ready = false;
    }
    /* Without its thread attributes the listener cannot serve: the server stops. */
    if (!ready)
        stop_listener();

    while (!stopping.load()) {
        int sid = take_free_slot();
        if (sid < 0)
            break;
        CONNECTION *c = &conn[sid];
        clear_slot(c);
        socklen_t length = sizeof(c->ClientAddr);
        int fd = tw_sys.accept(ListenSocket, (struct sockaddr *)&c->ClientAddr, &length);
        if (fd < 0) {
            /* Out of descriptors or memory, the pending connection stays queued
             * and every accept fails at once: pause instead of spinning. */
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
                usleep(RETRY_PAUSE_US);
            continue;
        }
        fd = fit_descriptor(fd);
        if (fd < 0)
            continue;
        if (!start_connection(sid, fd, &attributes))
            usleep(RETRY_PAUSE_US);
    }

    if (ready)
        pthread_attr_destroy(&attributes);
    while (!listener_woken.load())
        sched_yield();
    close_listening_socket();
    listener_state = LISTENER_GONE;
    announce_stop();
    /* A stopped server intercepts no signal: one that comes from now on gets
     * its earlier disposition, one that came before is acted on here. */
    restore_signals();
    int signo = stop_signo.load();
    if (signo != 0)
        end_process(signo);
    return nullptr;
}

/* ---- connection threads ---- */

int begin_request(int sid)
{
    CONNECTION *c = &conn[sid];
    free_buffers(c);
    end_stream(c);
    c->send_deadline_ms = 0;
    /* The unread rest of a body would be taken for the next request. */
    if (c->body_left > 0)
        return -1;
    c->dat = new_record();
    if (c->dat == nullptr) {
        logerror("Memory allocation error for a request record.");
        return -1;
    }
    c->dat->out_ContentLength = -1;
    c->atime = c->ctime = time(nullptr);
    long long now = monotonic_ms();
    c->deadline_ms = config.server_header_timeout_ms > 0 ? now + config.server_header_timeout_ms
                                                         : no_deadline;
    __atomic_store_n(&c->wait_since_ms, now, __ATOMIC_RELAXED);
    /* A connection the listener has just evicted stays evicted. */
    int state = slot_state_of(c);
    if (state == SLOT_STARTING || state == SLOT_SERVING)
        move_slot(c, state, SLOT_WAITING);
    return 0;
}

long long waiting_for_request_since(const CONNECTION *c)
{
    if (slot_state_of(c) != SLOT_WAITING)
        return 0;
    /* Never 0 while waiting, so that 0 can mean "serving". */
    return __atomic_load_n(&c->wait_since_ms, __ATOMIC_RELAXED) | 1;
}

void free_request(int sid)
{
    free_buffers(&conn[sid]);
}

unsigned int htloop(void *x)
{
    int sid = (int)(intptr_t)x;
    CONNECTION *c = &conn[sid];
    c->handle = pthread_self();
    set_slot_id(c, (unsigned long)pthread_self());
    logaccess(4, "New client [%u][%u]", (unsigned)slot_id(c), (unsigned)c->socket);

    for (;;) {
        if (begin_request(sid) != 0)
            closeconnect(sid, 1);
        config.handler(sid);
        finish_reply(sid);
        if (strcasestr(c->dat->out_Connection, "close") != nullptr)
            break;
    }

    int fd = c->socket;
    closeconnect(sid, 0);
    logaccess(4, "Closing [%u][%u]", (unsigned)slot_id(c), (unsigned)fd);
    release_slot(c);
    return 0;
}

/* Input that the peer sent and nobody read (the rest of a refused request, a
 * request sent after one that closes) makes close() reset the connection, and a
 * reset can destroy the reply before the client has read it. So the reply is
 * ended with our FIN first and the input waiting at that moment is dropped. */
static void close_gently(int fd)
{
    shutdown(fd, SHUT_WR);
    char sink[1024];
    for (int round = 0; round < 64; round++)
        if (tw_sys.recv(fd, sink, sizeof(sink), MSG_DONTWAIT) <= 0)
            break;
    close(fd);
}

int closeconnect(int sid, int exitflag)
{
    CONNECTION *c = &conn[sid];
    int fd = c->socket;
    flushbuffer(sid);
    begin_closing(c);
    if (fd > 0)
        close_gently(fd);
    /* The slot stays in use but names no descriptor any more, so nothing
     * written on it later can reach a connection that receives the number. */
    __atomic_store_n(&c->socket, (short)-1, __ATOMIC_RELAXED);
    if (exitflag == 0)
        return 0;
    logaccess(4, "Closing [%u][%u]", (unsigned)slot_id(c), (unsigned)fd);
    release_slot(c);
    trim_spare_records();
    release_stack_pages();
    pthread_exit(nullptr);
}

/* ---- detaching from the terminal ---- */

int daemon(int nochdir, int noclose)
{
    (void)nochdir; /* the working directory is never changed */
    pid_t pid = fork();
    if (pid < 0)
        return -1;
    if (pid > 0)
        _exit(0);
    if (setsid() < 0)
        return -1;
    if (noclose == 0) {
        int fd = open("/dev/null", O_RDWR);
        if (fd < 0)
            return 0;
        dup2(fd, STDIN_FILENO);
        dup2(fd, STDOUT_FILENO);
        dup2(fd, STDERR_FILENO);
        if (fd > 2)
            close(fd);
    }
    return 0;
}

}  // namespace tarnweb
