#pragma once
// Which engine a run talks to: the hosts the program was built with, or one engine named when it
// starts, by --engine HOST:PORT or the environment variable, for search, maps and rank alike.
#include <QString>
#include <optional>

struct EngineHosts
{
    QString SearchEngineHost;
    QString SearchEngineMapsHost;
    QString RankHost; // empty: the host the rank library was built with
};

struct EngineChoice
{
    bool ok = false;
    EngineHosts hosts;
    QString error; // when not ok: one line for the user, naming the value and what is wrong with it
};

namespace Engine {
inline constexpr char EnvironmentVariable[] = "QUORVANE_ENGINE";

// Why text is not an engine address, or "" when it is one: a host name, a dotted IPv4 address or
// a bracketed IPv6 address, then ":" and a port from 1 to 65535. Nothing else gets through, so the
// text can go straight into the host part of a query address.
QString CheckAddress(const QString &text);

// option: the value of --engine when it was given; environment: the variable's value ("" when
// unset). The option wins; with neither, builtIn.
EngineChoice Choose(const std::optional<QString> &option, const QString &environment, const EngineHosts &builtIn);

// The HTTP client's description of a failed request to url, with the engine it went to named, so
// that a user does not suspect the address they typed: "Connection refused by the engine at
// 127.0.0.1:8766; is quorvane-engine serve running?".
QString DescribeFailure(const QString &description, const QString &url);
} // namespace Engine
