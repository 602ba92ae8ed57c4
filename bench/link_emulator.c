/* A slow, distant link in user space, for bench/run --link: the kernel here
 * has no netem, so an iptables NFQUEUE rule hands every IPv4 packet on lo to
 * this process, which lets each one go when it would have crossed the link.
 * Part of the benchmark only.
 *
 *   link_emulator --queue NUM --delay TIME --rate RATE [--limit PACKETS]
 *
 * TIME and RATE as tc writes them (25ms, 100mbit; "mbps" is megabytes/s).
 * The link is one FIFO, as lo is one device: both directions share RATE. A
 * packet that arrives at t is sent from max(t, end of the packet before),
 * takes its length (the IP packet's) at RATE, and goes on DELAY after that:
 * so a round trip over an idle link is 2 x DELAY. At most LIMIT packets (1000,
 * netem's default) are held, waiting or on the way; one more is dropped.
 * Once bound to the queue it prints "ready" on standard output. On SIGTERM,
 * SIGINT or SIGHUP it lets every held packet go at once and prints on
 * standard error what it passed and how late it let packets go.
 *
 * It speaks netlink itself (no libnetfilter_queue) and asks the kernel for
 * only the first bytes of each packet: the data never leaves the kernel. */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <ctype.h>
#include <errno.h>
#include <linux/netfilter.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/netfilter/nfnetlink_queue.h>
#include <linux/netlink.h>
#include <math.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#define COPY_RANGE 64          /* enough for the IPv4 header's length field */
#define LATE_BUCKETS 200000    /* lateness histogram: 1 us buckets up to 200 ms */

struct held { uint32_t id; int64_t release_ns; };

static volatile sig_atomic_t stop;
static void on_signal(int sig) { (void)sig; stop = 1; }

static void die(const char *what) {
    fprintf(stderr, "link_emulator: %s: %s\n", what, strerror(errno));
    exit(1);
}

static void fail(const char *what) {
    fprintf(stderr, "link_emulator: %s\n", what);
    exit(2);
}

static int64_t now_ns(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000000000 + ts.tv_nsec;
}

/* A number with one of the units in the table (case-insensitive), times the
 * unit's factor; a bare number takes the factor of "". */
struct unit { const char *name; double factor; };

static double parse_with_units(const char *text, const struct unit *units, const char *what) {
    char *end;
    double v = strtod(text, &end);
    if (end == text || !(v >= 0) || !isfinite(v) || (*text != '.' && !isdigit((unsigned char)*text))) {
        fprintf(stderr, "link_emulator: bad %s: %s\n", what, text);
        exit(2);
    }
    for (const struct unit *u = units; u->name; u++)
        if (strcasecmp(end, u->name) == 0) return v * u->factor;
    fprintf(stderr, "link_emulator: bad %s unit: %s\n", what, text);
    exit(2);
}

/* tc's times: a bare number is microseconds. In nanoseconds. */
static const struct unit time_units[] = {
    {"", 1e3}, {"s", 1e9}, {"sec", 1e9}, {"secs", 1e9}, {"ms", 1e6}, {"msec", 1e6}, {"msecs", 1e6},
    {"us", 1e3}, {"usec", 1e3}, {"usecs", 1e3}, {"ns", 1}, {"nsec", 1}, {"nsecs", 1}, {NULL, 0}};

/* tc's rates: "bit" in bits, "bps" in bytes, k/m/g/t decimal, ki/mi/gi/ti binary. In bit/s. */
static const struct unit rate_units[] = {
    {"", 1}, {"bit", 1}, {"kbit", 1e3}, {"mbit", 1e6}, {"gbit", 1e9}, {"tbit", 1e12},
    {"kibit", 1024.0}, {"mibit", 1048576.0}, {"gibit", 1073741824.0}, {"tibit", 1099511627776.0},
    {"bps", 8}, {"kbps", 8e3}, {"mbps", 8e6}, {"gbps", 8e9}, {"tbps", 8e12},
    {"kibps", 8 * 1024.0}, {"mibps", 8 * 1048576.0}, {"gibps", 8 * 1073741824.0},
    {"tibps", 8 * 1099511627776.0}, {NULL, 0}};

/* --- netlink -------------------------------------------------------------- */

struct msg { union { struct nlmsghdr h; char buf[256]; } u; };

static void msg_start(struct msg *m, uint16_t type, uint16_t flags, uint16_t queue, uint32_t seq) {
    memset(m, 0, sizeof *m);
    m->u.h.nlmsg_len = NLMSG_LENGTH(sizeof(struct nfgenmsg));
    m->u.h.nlmsg_type = (uint16_t)((NFNL_SUBSYS_QUEUE << 8) | type);
    m->u.h.nlmsg_flags = (uint16_t)(NLM_F_REQUEST | flags);
    m->u.h.nlmsg_seq = seq;
    struct nfgenmsg *g = NLMSG_DATA(&m->u.h);
    g->nfgen_family = AF_UNSPEC;
    g->version = NFNETLINK_V0;
    g->res_id = htons(queue);
}

static void msg_attr(struct msg *m, uint16_t type, const void *data, size_t len) {
    struct nlattr *a = (struct nlattr *)(m->u.buf + NLMSG_ALIGN(m->u.h.nlmsg_len));
    a->nla_type = type;
    a->nla_len = (uint16_t)(NLA_HDRLEN + len);
    memcpy((char *)a + NLA_HDRLEN, data, len);
    m->u.h.nlmsg_len = NLMSG_ALIGN(m->u.h.nlmsg_len) + NLA_ALIGN(a->nla_len);
}

static void msg_send(int fd, const struct msg *m) {
    struct sockaddr_nl kernel = {.nl_family = AF_NETLINK};
    if (sendto(fd, m->u.buf, m->u.h.nlmsg_len, 0, (struct sockaddr *)&kernel, sizeof kernel) < 0)
        die("netlink send");
}

/* Sends a configuration message and waits for the kernel's answer to it. */
static void configure(int fd, struct msg *m, const char *what) {
    msg_send(fd, m);
    char buf[8192];
    for (;;) {
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            die(what);
        }
        int len = (int)n;  /* NLMSG_NEXT can take it below zero: signed */
        for (struct nlmsghdr *h = (struct nlmsghdr *)buf; NLMSG_OK(h, len); h = NLMSG_NEXT(h, len)) {
            if (h->nlmsg_type != NLMSG_ERROR || h->nlmsg_seq != m->u.h.nlmsg_seq) continue;
            const struct nlmsgerr *e = NLMSG_DATA(h);
            if (e->error == 0) return;
            errno = -e->error;
            die(what);
        }
    }
}

static void verdict(int fd, uint16_t queue, uint16_t type, uint32_t id, uint32_t what) {
    struct msg m;
    msg_start(&m, type, 0, queue, 0);
    struct nfqnl_msg_verdict_hdr v = {.verdict = htonl(what), .id = htonl(id)};
    msg_attr(&m, NFQA_VERDICT_HDR, &v, sizeof v);
    msg_send(fd, &m);
}

/* The id and length of a queued packet, from the kernel's message. */
static int packet_of(const struct nlmsghdr *h, uint32_t *id, uint32_t *len) {
    const char *p = (const char *)NLMSG_DATA(h) + NLMSG_ALIGN(sizeof(struct nfgenmsg));
    size_t left = h->nlmsg_len - NLMSG_LENGTH(sizeof(struct nfgenmsg));
    int have_id = 0;
    uint32_t cap_len = 0, payload_len = 0, ip_len = 0;
    while (left >= NLA_HDRLEN) {
        const struct nlattr *a = (const struct nlattr *)p;
        if (a->nla_len < NLA_HDRLEN || a->nla_len > left) break;
        const unsigned char *d = (const unsigned char *)p + NLA_HDRLEN;
        size_t dlen = a->nla_len - NLA_HDRLEN;
        switch (a->nla_type & NLA_TYPE_MASK) {
        case NFQA_PACKET_HDR:
            if (dlen >= sizeof(struct nfqnl_msg_packet_hdr)) {
                struct nfqnl_msg_packet_hdr ph;
                memcpy(&ph, d, sizeof ph);
                *id = ntohl(ph.packet_id);
                have_id = 1;
            }
            break;
        case NFQA_CAP_LEN:
            if (dlen >= 4) { uint32_t v; memcpy(&v, d, 4); cap_len = ntohl(v); }
            break;
        case NFQA_PAYLOAD:
            payload_len = (uint32_t)dlen;
            if (dlen >= 20 && d[0] >> 4 == 4) ip_len = (uint32_t)d[2] << 8 | d[3];
            break;
        }
        size_t step = NLA_ALIGN(a->nla_len);
        if (step > left) break;
        p += step;
        left -= step;
    }
    /* The whole packet's length: the kernel gives it where it cut the copy. */
    *len = cap_len ? cap_len : ip_len ? ip_len : payload_len;
    return have_id;
}

/* --- the queue's counters, as the kernel keeps them ------------------------ */

static void kernel_drops(unsigned queue, long *queue_dropped, long *user_dropped) {
    *queue_dropped = *user_dropped = -1;
    FILE *f = fopen("/proc/net/netfilter/nfnetlink_queue", "r");
    if (!f) return;
    unsigned num, total, mode, range, seq, one;
    long portid, qd, ud;
    while (fscanf(f, "%u %ld %u %u %u %ld %ld %u %u", &num, &portid, &total, &mode, &range, &qd, &ud,
                  &seq, &one) == 9)
        if (num == queue) { *queue_dropped = qd; *user_dropped = ud; }
    fclose(f);
}

int main(int argc, char **argv) {
    long queue = -1, limit = 1000;
    double delay_ns = -1, rate_bps = -1;
    for (int i = 1; i < argc; i++) {
        if (i + 1 >= argc) fail("usage: link_emulator --queue NUM --delay TIME --rate RATE [--limit PACKETS]");
        if (strcmp(argv[i], "--queue") == 0) queue = strtol(argv[++i], NULL, 10);
        else if (strcmp(argv[i], "--limit") == 0) limit = strtol(argv[++i], NULL, 10);
        else if (strcmp(argv[i], "--delay") == 0) delay_ns = parse_with_units(argv[++i], time_units, "delay");
        else if (strcmp(argv[i], "--rate") == 0) rate_bps = parse_with_units(argv[++i], rate_units, "rate");
        else fail("usage: link_emulator --queue NUM --delay TIME --rate RATE [--limit PACKETS]");
    }
    if (queue < 0 || queue > 65535 || delay_ns < 0 || rate_bps <= 0 || limit < 1 || limit > 1000000)
        fail("usage: link_emulator --queue NUM --delay TIME --rate RATE [--limit PACKETS]");
    const int64_t delay = (int64_t)delay_ns;
    const double ns_per_byte = 8e9 / rate_bps;

    /* Wake-ups to the microsecond, and ahead of the clients where allowed:
     * a real link does not wait for a busy CPU. */
    prctl(PR_SET_TIMERSLACK, 1UL);
    struct sched_param sp = {.sched_priority = 10};
    const char *policy = sched_setscheduler(0, SCHED_FIFO, &sp) == 0 ? "real-time (SCHED_FIFO)" : "normal";

    int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_NETFILTER);
    if (fd < 0) die("netlink socket");
    int rcvbuf = 16 << 20;
    if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &rcvbuf, sizeof rcvbuf) < 0)
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    struct sockaddr_nl self = {.nl_family = AF_NETLINK};
    if (bind(fd, (struct sockaddr *)&self, sizeof self) < 0) die("netlink bind");

    struct msg m;
    msg_start(&m, NFQNL_MSG_CONFIG, NLM_F_ACK, (uint16_t)queue, 1);
    struct nfqnl_msg_config_cmd cmd = {.command = NFQNL_CFG_CMD_BIND, .pf = htons(AF_INET)};
    msg_attr(&m, NFQA_CFG_CMD, &cmd, sizeof cmd);
    configure(fd, &m, "binding the queue (is another emulator on it, or NFQUEUE missing?)");

    msg_start(&m, NFQNL_MSG_CONFIG, NLM_F_ACK, (uint16_t)queue, 2);
    struct { uint32_t range; uint8_t mode; } __attribute__((packed)) params = {htonl(COPY_RANGE), NFQNL_COPY_PACKET};
    msg_attr(&m, NFQA_CFG_PARAMS, &params, sizeof params);
    /* The kernel's own bound, above ours, so that the limit is this one's. */
    uint32_t maxlen = htonl((uint32_t)(2 * limit + 1024));
    msg_attr(&m, NFQA_CFG_QUEUE_MAXLEN, &maxlen, sizeof maxlen);
    configure(fd, &m, "configuring the queue");

    struct held *ring = calloc((size_t)limit, sizeof *ring);
    uint64_t *late = calloc(LATE_BUCKETS, sizeof *late);
    if (!ring || !late) die("memory");
    size_t head = 0, count = 0, max_count = 0;
    int64_t busy_until = 0, late_max = 0;
    uint64_t packets = 0, bytes = 0, dropped = 0, enobufs = 0, verdict_errors = 0, late_over = 0;

    sigset_t blocked, during_poll;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGTERM);
    sigaddset(&blocked, SIGINT);
    sigaddset(&blocked, SIGHUP);
    sigprocmask(SIG_BLOCK, &blocked, &during_poll);
    sigdelset(&during_poll, SIGTERM);
    sigdelset(&during_poll, SIGINT);
    sigdelset(&during_poll, SIGHUP);
    struct sigaction sa = {.sa_handler = on_signal};
    sigaction(SIGTERM, &sa, NULL);
    sigaction(SIGINT, &sa, NULL);
    sigaction(SIGHUP, &sa, NULL);

    printf("ready\n");
    fflush(stdout);

    static char buf[1 << 18];
    while (!stop) {
        struct timespec timeout, *tp = NULL;
        if (count) {
            int64_t wait = ring[head].release_ns - now_ns();
            if (wait < 0) wait = 0;
            timeout.tv_sec = wait / 1000000000;
            timeout.tv_nsec = wait % 1000000000;
            tp = &timeout;
        }
        struct pollfd pfd = {.fd = fd, .events = POLLIN};
        if (ppoll(&pfd, 1, tp, &during_poll) < 0 && errno != EINTR) die("ppoll");

        /* Every packet the kernel has handed over: onto the link, or dropped. */
        for (;;) {
            ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
            if (n < 0) {
                if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) break;
                if (errno == ENOBUFS) { enobufs++; continue; }
                die("netlink receive");
            }
            const int64_t t = now_ns();
            int len = (int)n;  /* NLMSG_NEXT can take it below zero: signed */
            for (struct nlmsghdr *h = (struct nlmsghdr *)buf; NLMSG_OK(h, len); h = NLMSG_NEXT(h, len)) {
                if (h->nlmsg_type == NLMSG_ERROR) {
                    if (((const struct nlmsgerr *)NLMSG_DATA(h))->error) verdict_errors++;
                    continue;
                }
                if (NFNL_SUBSYS_ID(h->nlmsg_type) != NFNL_SUBSYS_QUEUE ||
                    NFNL_MSG_TYPE(h->nlmsg_type) != NFQNL_MSG_PACKET)
                    continue;
                uint32_t id, len;
                if (!packet_of(h, &id, &len)) continue;
                if (count == (size_t)limit) {
                    dropped++;
                    verdict(fd, (uint16_t)queue, NFQNL_MSG_VERDICT, id, NF_DROP);
                    continue;
                }
                const int64_t start = t > busy_until ? t : busy_until;
                busy_until = start + (int64_t)(len * ns_per_byte);
                ring[(head + count) % (size_t)limit] = (struct held){id, busy_until + delay};
                if (++count > max_count) max_count = count;
                packets++;
                bytes += len;
            }
        }

        /* Those whose time has come go on, in one verdict for all: they leave
         * in the order they came, so the last one's id covers them. */
        const int64_t t = now_ns();
        uint32_t last = 0;
        int any = 0;
        while (count && ring[head].release_ns <= t) {
            const int64_t l = t - ring[head].release_ns;
            if (l / 1000 < LATE_BUCKETS) late[l / 1000]++;
            else late_over++;
            if (l > late_max) late_max = l;
            last = ring[head].id;
            any = 1;
            head = (head + 1) % (size_t)limit;
            count--;
        }
        if (any) verdict(fd, (uint16_t)queue, NFQNL_MSG_VERDICT_BATCH, last, NF_ACCEPT);
    }

    /* Stopping: nothing stays held (the rule is gone by now). */
    if (count) verdict(fd, (uint16_t)queue, NFQNL_MSG_VERDICT_BATCH, ring[(head + count - 1) % (size_t)limit].id,
                       NF_ACCEPT);

    double pct[3] = {0.5, 0.99, 0.999}, at[3] = {0, 0, 0};
    uint64_t released = late_over, seen = 0;
    for (size_t i = 0; i < LATE_BUCKETS; i++) released += late[i];
    for (int k = 0, i = 0; k < 3; k++) {
        while (i < LATE_BUCKETS && seen + late[i] < (uint64_t)ceil(pct[k] * (double)released)) seen += late[i++];
        at[k] = i < LATE_BUCKETS ? (i + 1) / 1000.0 : late_max / 1e6;
    }
    long queue_dropped, user_dropped;
    kernel_drops((unsigned)queue, &queue_dropped, &user_dropped);
    fprintf(stderr,
            "link emulator: %.3g ms each way, %.6g Mbit/s; %llu packets, %.1f MB; dropped over its limit of %ld "
            "packets: %llu; by the kernel: %ld (queue full), %ld (netlink full; %llu receive overflows); "
            "held at most %zu; verdict errors %llu; lateness (ms a packet went on after its time): median %.3f, "
            "p99 %.3f, p99.9 %.3f, max %.3f; priority %s\n",
            delay_ns / 1e6, rate_bps / 1e6, (unsigned long long)packets, bytes / 1e6, limit,
            (unsigned long long)dropped, queue_dropped, user_dropped, (unsigned long long)enobufs, max_count,
            (unsigned long long)verdict_errors, at[0], at[1], at[2], late_max / 1e6, policy);
    return 0;
}
