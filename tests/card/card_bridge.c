/* A card in a virtual reader of pcscd: the card that libcacard emulates from an NSS database (its
 * keys and certificates; the database's password is the card's PIN) is relayed to the vpcd reader
 * driver over TCP. vpcd frames each message with a 2-byte big-endian length; a 1-byte message is
 * a control code (0 power off, 1 power on, 2 reset, 4 the ATR), anything else an APDU, whose
 * answer goes back the same way. The card is in the reader while this program runs: ending it
 * pulls the card out. When pcscd goes away the bridge waits for it and connects again.
 * libcacard gives every card the same card identifier, whose end is the token's serial number:
 * the bridge puts its port in the last two bytes, so that cards in two readers are told apart.
 * Usage: card_bridge NSS_DB_FOLDER PORT CERT_NICKNAME...  (at most three certificates) */
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <libcacard.h>

/* vpcd writes a message's length and its payload apart with Nagle's algorithm on: an
 * immediate ACK of the length lets the payload go at once, not after the delayed ACK (40 ms). */
static int readAll(int fd, unsigned char *buffer, size_t size) {
    while (size > 0) {
        int on = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);
        ssize_t got = read(fd, buffer, size);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return -1;
        buffer += got;
        size -= (size_t)got;
    }
    return 0;
}

static int send_framed(int fd, const unsigned char *payload, int size) {
    unsigned char message[2 + 65538];
    message[0] = (unsigned char)(size >> 8);
    message[1] = (unsigned char)size;
    memcpy(message + 2, payload, (size_t)size);
    return write(fd, message, (size_t)size + 2) == size + 2 ? 0 : -1;
}

/* The card identifier's end "00 00 58 BD 00 2C 19 B5" in an answer, made "... 2C <port>". */
static void own_serial(unsigned char *answer, int size, int port) {
    static const unsigned char common[] = {0x00, 0x00, 0x58, 0xBD, 0x00, 0x2C, 0x19, 0xB5};
    for (int i = 0; i + (int)sizeof common <= size; ++i)
        if (memcmp(answer + i, common, sizeof common) == 0) {
            answer[i + 6] = (unsigned char)(port >> 8);
            answer[i + 7] = (unsigned char)port;
        }
}

static int connect_to(int port) {
    for (;;) {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        struct sockaddr_in address = {.sin_family = AF_INET, .sin_port = htons((uint16_t)port)};
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd >= 0 && connect(fd, (struct sockaddr *)&address, sizeof address) == 0) {
            int on = 1;
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
            return fd;
        }
        if (fd >= 0)
            close(fd);
        usleep(50 * 1000); /* pcscd (and so vpcd) not there yet */
    }
}

int main(int argc, char **argv) {
    if (argc < 4 || argc > 6) {
        fprintf(stderr, "usage: %s NSS_DB_FOLDER PORT CERT_NICKNAME...\n", argv[0]);
        return 2;
    }
    const int port = atoi(argv[2]);
    char reader_name[64];
    snprintf(reader_name, sizeof reader_name, "Quillar Bridge %d", port);
    char options[4096];
    snprintf(options, sizeof options, "db=\"sql:%s\" use_hw=no soft=(,%s,CAC,,%s,%s,%s)", argv[1],
             reader_name, argv[3], argc > 4 ? argv[4] : "", argc > 5 ? argv[5] : "");
    VCardEmulOptions *emul = vcard_emul_options(options);
    if (emul == NULL || vcard_emul_init(emul) != VCARD_EMUL_OK) {
        fprintf(stderr, "card_bridge: no card from %s\n", argv[1]);
        return 1;
    }
    VReader *reader = vreader_get_reader_by_name(reader_name);
    /* The ATR once: vpcd asks for it to see whether the card is there, which must not reset the
     * card (and so its login) each time. */
    unsigned char atr[64];
    int atr_size = sizeof atr;
    if (reader == NULL || vreader_power_on(reader, atr, &atr_size) != VREADER_OK) {
        fprintf(stderr, "card_bridge: the card is not in its reader\n");
        return 1;
    }
    static unsigned char request[65536], answer[65538];
    for (;;) {
        int fd = connect_to(port);
        for (;;) {
            unsigned char header[2];
            if (readAll(fd, header, 2) != 0)
                break;
            const size_t size = (size_t)header[0] << 8 | header[1];
            if (size == 0 || readAll(fd, request, size) != 0)
                break;
            int failed = 0;
            if (size == 1) {
                switch (request[0]) {
                case 0: vreader_power_off(reader); break;
                case 1: vreader_power_on(reader, NULL, NULL); break;
                case 2:
                    vreader_power_off(reader);
                    vreader_power_on(reader, NULL, NULL);
                    break;
                case 4: failed = send_framed(fd, atr, atr_size); break;
                default: break;
                }
            } else {
                int answer_size = sizeof answer;
                if (vreader_xfr_bytes(reader, request, (int)size, answer, &answer_size) !=
                    VREADER_OK)
                    answer_size = 0;
                own_serial(answer, answer_size, port);
                failed = send_framed(fd, answer, answer_size);
            }
            if (failed)
                break;
        }
        close(fd); /* pcscd ended: wait for the next one */
    }
}
