/*
 * Turns the relay's command line into a checked RelayConfig; bad input ends in a UsageError. The
 * arguments first pass through with_config_file(), then QCommandLineParser sorts them by option,
 * and small helpers convert the values and check their ranges. Rules that tie two options together
 * are tested once both values are known. The caller gets a complete configuration, nullopt after
 * the help text, or an exception, but no half-filled result. listening_port() works the other way
 * round and reads a port back out of printed text.
 */
#include "relay_config.h"

#include <QCommandLineParser>
#include <QStringList>

#include <cmath>
#include <iostream>

namespace vesparo {

namespace {

// Text such as '12x' or '1.5', or a number beyond 64 bits, clears ok; zero and negative values are
// refused by the second test. The option name is passed without its dashes, which the message
// adds.
int64_t positive_integer(const QString& text, const char* option) {
    bool ok = false;
    qlonglong v = text.toLongLong(&ok);
    if (!ok || v <= 0)
        throw UsageError(std::string("--") + option + " needs a positive integer, got '" +
                         text.toStdString() + "'");
    return v;
}

double positive_number(const QString& text, const char* option) {
    bool ok = false;
    double v = text.toDouble(&ok);
    // isfinite() is needed besides the comparison: NaN makes v <= 0 false, and infinity is greater
    // than zero, so both would pass without it.
    if (!ok || !std::isfinite(v) || v <= 0)
        throw UsageError(std::string("--") + option + " needs a positive number, got '" +
                         text.toStdString() + "'");
    return v;
}

void parse_listen(const QString& text, RelayConfig& cfg) {
    // The last colon separates the port because an IPv6 host contains colons itself. '[HOST]:8765'
    // gives HOST, without its brackets, and 8765. A position of -1 means no colon and 0 an empty
    // host, and both are refused.
    int colon = text.lastIndexOf(':');
    if (colon <= 0)
        throw UsageError("--listen needs HOST:PORT, got '" + text.toStdString() + "'");
    QString host = text.left(colon);
    if (host.startsWith('[') && host.endsWith(']'))
        host = host.mid(1, host.size() - 2);
    bool ok = false;
    // An empty or non-numeric port clears ok. The range is tested on the wider type, before the
    // cast to 16 bits would turn 65536 into 0.
    uint port = text.mid(colon + 1).toUInt(&ok);
    if (!ok || port > 65535)
        throw UsageError("--listen has a bad port in '" + text.toStdString() + "'");
    cfg.host = host.toStdString();
    cfg.port = static_cast<uint16_t>(port);
}

// The TURN URLs are checked as clients will read them; the secret is read here,
// once, so a bad file stops the relay at start rather than at the first call.
void parse_turn(const QStringList& urls, const QString& secret_file, TurnConfig& turn) {
    // The two sides differ when just one of the options was given. With neither, the rest of the
    // function leaves turn as it was.
    if (urls.isEmpty() != secret_file.isEmpty())
        throw UsageError("--turn-url and --turn-secret-file go together: give both for TURN, "
                         "neither without it");
    if (urls.size() > static_cast<qsizetype>(MAX_TURN_URLS))
        throw UsageError("at most " + std::to_string(MAX_TURN_URLS) + " --turn-url options");
    for (const QString& url : urls) {
        if (!is_turn_url(url.toStdString()))
            throw UsageError("--turn-url needs turn:HOST:PORT or turns:HOST:PORT (printable, "
                             "no user part, at most " +
                             std::to_string(MAX_TURN_URL_BYTES) + " bytes), got '" +
                             url.toStdString() + "'");
        turn.urls.push_back(url.toStdString());
    }
    if (!secret_file.isEmpty()) {
        // The order of the handlers matters: a UsageError passes through unchanged, and any other
        // Error becomes one, so the caller sees a bad secret file as a usage problem like the
        // rest.
        try {
            turn.secret = read_turn_secret(secret_file.toStdString());
        } catch (const UsageError&) {
            throw;
        } catch (const Error& e) {
            throw UsageError(e.what());
        }
    }
}

} // namespace

// Works in stages: declare the options, parse, answer --help, then fill cfg. Defaults are declared
// as text, so they go through the same conversions and checks as typed values.
std::optional<RelayConfig> parse_relay_args(const std::vector<std::string>& args) {
    QCommandLineParser p;
    p.setApplicationDescription(
        "Vesparo relay server: carries end-to-end encrypted envelopes, prekey bundles, "
        "presence, contacts and groups between clients over WebSocket (TLS with --cert/--key).");
    QCommandLineOption help({"h", "help"}, "Show this help and exit.");
    QCommandLineOption listen("listen", "Address and port to listen on (port 0: any free port).",
                              "HOST:PORT", "127.0.0.1:8765");
    QCommandLineOption cert("cert", "PEM certificate chain for TLS (wss). Needs --key.", "FILE");
    QCommandLineOption key("key", "PEM private key for TLS (wss). Needs --cert.", "FILE");
    QCommandLineOption db("db",
                          "SQLite database file (created if missing), or a postgresql:// URI "
                          "of a database that several relays may share.",
                          "FILE|URI", "vesparo-relay.db");
    QCommandLineOption max_frame("max-frame-bytes", "Largest accepted message in bytes.", "N",
                                 QString::number(DEFAULT_MAX_FRAME_BYTES));
    QCommandLineOption max_queued("max-queued",
                                  "Most envelopes held for one recipient until acknowledged.", "N",
                                  QString::number(DEFAULT_MAX_QUEUED_PER_RECIPIENT));
    // If the default is a floating-point number, QString::number() writes it with six significant
    // digits, so one with more would be rounded on its way through the text.
    QCommandLineOption max_rate("max-requests-per-second",
                                "Sustained requests per second allowed on one connection "
                                "(bursts of twice as many).",
                                "N", QString::number(DEFAULT_MAX_REQUESTS_PER_SECOND));
    QCommandLineOption auth_timeout("auth-timeout",
                                    "Seconds a connection has to authenticate or register.",
                                    "SECONDS", QString::number(DEFAULT_AUTH_TIMEOUT_SECONDS));
    QCommandLineOption per_sender("max-queued-per-sender",
                                  "Most envelopes one sender may have queued for one recipient.",
                                  "N", QString::number(DEFAULT_MAX_QUEUED_PER_SENDER));
    QCommandLineOption expiry("queue-expiry-days",
                              "Days after which an unfetched envelope is deleted undelivered.",
                              "DAYS", QString::number(DEFAULT_QUEUE_EXPIRY_DAYS));
    QCommandLineOption handshake("handshake-timeout",
                                 "Seconds a new connection has for TLS, the WebSocket "
                                 "handshake and its first frame.",
                                 "SECONDS", QString::number(DEFAULT_HANDSHAKE_TIMEOUT_SECONDS));
    QCommandLineOption max_conns("max-connections", "Most connections served at once.", "N",
                                 QString::number(DEFAULT_MAX_CONNECTIONS));
    QCommandLineOption per_address("max-connections-per-address",
                                   "Most connections from one source address at once.", "N",
                                   QString::number(DEFAULT_MAX_CONNECTIONS_PER_ADDRESS));
    QCommandLineOption unsent("max-unsent-bytes",
                              "Unsent output after which a client that does not read is closed.",
                              "N", QString::number(DEFAULT_MAX_UNSENT_BYTES));
    QCommandLineOption registrations("max-registrations-per-address",
                                     "New users one source address may register per hour.", "N",
                                     QString::number(DEFAULT_MAX_REGISTRATIONS_PER_ADDRESS));
    QCommandLineOption fetches("max-bundle-fetches",
                               "Prekey bundles one user may fetch for one other user within "
                               "--bundle-fetch-window.",
                               "N", QString::number(DEFAULT_MAX_BUNDLE_FETCHES));
    QCommandLineOption fetch_window(
        "bundle-fetch-window", "Seconds over which --max-bundle-fetches is counted.", "SECONDS",
        QString::number(DEFAULT_BUNDLE_FETCH_WINDOW_SECONDS));
    QCommandLineOption sync("sync",
                            "SQLite synchronous mode: 'full' (survives power loss) or 'normal' "
                            "(survives a killed relay).",
                            "MODE", "full");
    // Has no value name, which makes it a switch: only isSet() is asked about it.
    QCommandLineOption echo("echo", "Benchmark floor: send frames that begin with "
                                    "{\"type\":\"echo\" straight back, unparsed.");
    QCommandLineOption turn_url("turn-url",
                                "TURN server offered to signed-in clients for calls, e.g. "
                                "turn:turn.example.org:3478 (repeatable). Needs "
                                "--turn-secret-file.",
                                "URL");
    QCommandLineOption turn_secret("turn-secret-file",
                                   "File holding the secret shared with the TURN server "
                                   "(coturn's --static-auth-secret), read once at start; it "
                                   "must not be readable by everyone.",
                                   "FILE");
    // An option takes effect only once it is added here or in the second call below; one that is
    // merely declared would be rejected by parse() as unknown.
    p.addOptions({help,          listen,     cert,         key,          db,
                  max_frame,     max_queued, max_rate,     auth_timeout, per_sender,
                  expiry,        handshake,  max_conns,    per_address,  unsent,
                  registrations, fetches,    fetch_window, sync,         echo});
    // Its value is not read from the parser in this function. Declaring it puts it into the help
    // text and lets parse() accept it.
    QCommandLineOption config("config",
                              "File of options, one per line ('name = value', or a lone name "
                              "for a switch; '#' comments); the command line wins over it.",
                              "FILE");
    QCommandLineOption metrics("metrics",
                               "Serve /health and Prometheus-style /metrics over plain HTTP on "
                               "this address (keep it private).",
                               "HOST:PORT");
    p.addOptions({turn_url, turn_secret, config, metrics});

    QStringList qargs;
    // Order counts in this list: value() takes the last occurrence of an option, while values(),
    // used for --turn-url, returns all of them.
    for (const auto& a : with_config_file(args))
        qargs << QString::fromStdString(a);
    // parse() reports failure to its caller, where process() would print a message and end the
    // program itself. It skips the first element as the program name, so the list must begin with
    // one.
    if (!p.parse(qargs))
        throw UsageError(p.errorText().toStdString());
    // Comes before the values are checked, so --help still works next to a value that would be
    // refused. An unknown option has already failed above.
    if (p.isSet(help)) {
        std::cout << p.helpText().toStdString();
        return std::nullopt;
    }
    // The relay takes options only; a stray word, such as a name typed without its dashes, would
    // otherwise go unnoticed.
    if (!p.positionalArguments().isEmpty())
        throw UsageError("unexpected argument '" + p.positionalArguments().first().toStdString() +
                         "'");

    RelayConfig cfg;
    parse_listen(p.value(listen), cfg);
    if (p.isSet(metrics)) {
        // parse_listen() writes host and port, so it gets a scratch configuration here; given cfg,
        // it would overwrite the relay's own listening address.
        RelayConfig m;
        parse_listen(p.value(metrics), m);
        cfg.metrics_host = m.host;
        cfg.metrics_port = m.port;
    }
    cfg.cert_file = p.value(cert).toStdString();
    cfg.key_file = p.value(key).toStdString();
    if (cfg.cert_file.empty() != cfg.key_file.empty())
        throw UsageError("--cert and --key go together: give both for wss, neither for ws");
    cfg.db_file = p.value(db).toStdString();
    // The option has a default, so only a value given as empty gets here.
    if (cfg.db_file.empty())
        throw UsageError("--db needs a file name");
    cfg.max_frame_bytes = positive_integer(p.value(max_frame), "max-frame-bytes");
    cfg.max_queued_per_recipient = positive_integer(p.value(max_queued), "max-queued");
    // Read as a number rather than an integer, so a rate below one, such as 0.5, is accepted.
    cfg.max_requests_per_second = positive_number(p.value(max_rate), "max-requests-per-second");
    cfg.auth_timeout_seconds = positive_number(p.value(auth_timeout), "auth-timeout");
    cfg.max_queued_per_sender = positive_integer(p.value(per_sender), "max-queued-per-sender");
    cfg.queue_expiry_days = positive_number(p.value(expiry), "queue-expiry-days");
    cfg.handshake_timeout_seconds = positive_number(p.value(handshake), "handshake-timeout");
    cfg.max_connections = positive_integer(p.value(max_conns), "max-connections");
    cfg.max_connections_per_address =
        positive_integer(p.value(per_address), "max-connections-per-address");
    cfg.max_unsent_bytes = positive_integer(p.value(unsent), "max-unsent-bytes");
    // Must follow the parsing of --max-frame-bytes, which it depends on. Taking a frame limit of
    // 1000 and a page of 500 as round figures, the minimum is 2 * 1500 = 3000, and exactly 3000
    // passes. The sum is done in 64 bits.
    if (cfg.max_unsent_bytes < 2 * (cfg.max_frame_bytes + int64_t{DELIVERY_PAGE_BYTES}))
        throw UsageError("--max-unsent-bytes must leave room for two pages of envelopes: at "
                         "least " +
                         std::to_string(2 * (cfg.max_frame_bytes + int64_t{DELIVERY_PAGE_BYTES})));
    cfg.max_registrations_per_address =
        positive_number(p.value(registrations), "max-registrations-per-address");
    cfg.max_bundle_fetches = positive_integer(p.value(fetches), "max-bundle-fetches");
    cfg.bundle_fetch_window_seconds = positive_number(p.value(fetch_window), "bundle-fetch-window");
    QString mode = p.value(sync);
    // The comparison is case-sensitive, so 'Full' is refused.
    if (mode == "full")
        cfg.sync = SyncMode::Full;
    else if (mode == "normal")
        cfg.sync = SyncMode::Normal;
    else
        throw UsageError("--sync must be 'full' or 'normal', got '" + mode.toStdString() + "'");
    cfg.echo = p.isSet(echo);
    parse_turn(p.values(turn_url), p.value(turn_secret), cfg.turn);
    return cfg;
}

// Returns 0 for no port found. The text 'listening on HOST:8765' followed by a line break gives
// 8765. It takes the first colon after the tag, so it expects a host without colons.
int listening_port(const std::string& out) {
    const std::string tag = "listening on ";
    size_t at = out.find(tag);
    if (at == std::string::npos)
        return 0;
    size_t colon = out.find(':', at + tag.size());
    // If no colon was found, colon + 1 wraps to 0 and the search is still well defined; the test
    // below then rejects the result. Digits that run to the end of the text also give 0, since
    // output read in pieces may have been cut inside the number.
    size_t end = out.find_first_not_of("0123456789", colon + 1);
    if (colon == std::string::npos || end == std::string::npos || end == colon + 1)
        return 0;
    return std::stoi(out.substr(colon + 1, end - colon - 1));
}

} // namespace vesparo
