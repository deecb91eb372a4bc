// A lane over TLS, as every release build connects: the local service serves wss with certificates of a test
// authority, and the lane must accept only a current certificate from an authority it trusts that names the
// host it dialled (an IP address in the certificate's IP entries, a host name in its DNS entries), and name a
// host name (never an address) in its hello.

#include "lane_fixture.hpp"

#include "http/client.hpp"
#include "live_transcript/session_config.hpp"
#include "live_transcript/speech_service.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tandrel::live_transcript::testing {
namespace {

using lines::Speaker;
using shared::TranscriptStatus;

// A token the service never issued: enough to reach a TLS handshake that is to fail before any token is read.
class FixedTokens final : public session::TokenSource {
public:
    boost::asio::awaitable<session::TokenResult> token() override { co_return std::string("stt_unissued"); }
};

struct Outcome {
    bool live = false;
    std::size_t reached = 0;  // connections the service saw past TLS
    std::vector<std::string> server_names;  // what each TLS client named (SNI)
    std::string log;
};

class SecureLanes : public ::testing::Test {
protected:
    // One lane against a service that presents `identity` and is dialled by `host`; the lane trusts `ca_pem`.
    Outcome stream_against(const local_service::TlsIdentity& identity, const std::string& host,
                           const std::string& ca_pem, bool expect_live) {
        diagnostics::Capture log;
        auto clock = runtime::VirtualClock::create();
        local_service::ServiceOptions options;
        options.host = host;
        options.tls = identity;
        options.clock = clock;
        local_service::LocalService service(options);
        runtime::Runtime rt(clock);

        std::shared_ptr<session::TokenSource> tokens = std::make_shared<FixedTokens>();
        auto [meeting_sender, meeting_receiver] = runtime::watch<std::optional<std::string>>(std::nullopt);
        std::shared_ptr<auth::api::ApiClient> api;
        if (expect_live) {
            // The token route is served with the same certificate: only a good one lets the lane get this far.
            auto session = service.create_session();
            auto store = std::make_shared<auth::tokens::MemoryTokenStore>(
                auth::tokens::Tokens{session.access_token, session.refresh_token});
            http::ClientOptions client_options;
            client_options.extra_ca_pem = ca.certificate_pem();
            auto client = http::Client::create(client_options);
            EXPECT_TRUE(client);
            api = std::make_shared<auth::api::ApiClient>(service.base_url(), store, *client);
            meeting_sender.send(service.add_recording("client-start-1"));
            tokens = std::make_shared<api::MeetingTokens>(api, meeting_receiver);
        }

        websocket::TlsTrust trust;
        trust.extra_ca_pem = ca_pem;
        auto connector = websocket::Connector::create(trust);
        EXPECT_TRUE(connector);
        auto timeline = std::make_shared<speakers::timeline::SpeakerTimeline>();
        auto shared = std::make_shared<shared::Shared>("capture-1", timeline, nullptr);
        auto [items, receiver] = runtime::unbounded_channel<session::FeedItem>();
        auto task = rt.spawn(session::stream_source(session::standard_config(service.realtime_url()),
                                                    std::move(receiver), tokens, shared, Speaker::Me, *connector));
        items.send(session::FeedItem::audio(frame_at(0)));
        runtime::wait_until([&] {
            return shared->snapshot().status == TranscriptStatus::Live || count(log, "could not connect") > 0;
        });

        Outcome outcome;
        outcome.live = shared->snapshot().status == TranscriptStatus::Live;
        if (outcome.live) {
            runtime::wait_until([&] {
                auto connections = service.realtime_connections();
                return !connections.empty() && connections.front().audio_messages == 1;
            });
        }
        outcome.reached = service.realtime_connections().size();
        outcome.server_names = service.tls_server_names();
        outcome.log = log.text();
        items = {};
        rt.shutdown();
        service.stop();
        return outcome;
    }

    local_service::TestCertificateAuthority ca;
    local_service::TestCertificateAuthority stranger;
};

TEST_F(SecureLanes, ALaneTrustsOnlyACurrentCertificateFromItsAuthorityThatNamesTheHostItDialled) {
    struct Case {
        std::string name;
        std::vector<std::string> names;  // in the certificate
        std::string host;                // dialled
        bool from_stranger = false;
        bool expired = false;
        std::string refusal;             // what the failure names; empty: accepted
    };
    const std::vector<Case> cases{
        {"an address in the IP entries", {"127.0.0.1"}, "127.0.0.1", false, false, ""},
        {"a host name in the DNS entries", {"localhost"}, "localhost", false, false, ""},
        {"another host's certificate", {"speech.tandrel.invalid"}, "127.0.0.1", false, false, "IP address mismatch"},
        {"an address's certificate for a host name", {"127.0.0.1"}, "localhost", false, false, "hostname mismatch"},
        {"a host name's certificate for an address", {"localhost"}, "127.0.0.1", false, false, "IP address mismatch"},
        {"an authority the lane does not know", {"127.0.0.1"}, "127.0.0.1", true, false,
         "unable to get local issuer certificate"},
        {"an expired certificate", {"127.0.0.1"}, "127.0.0.1", false, true, "certificate has expired"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto identity = (c.from_stranger ? stranger : ca).issue(c.names, c.expired);
        const bool accepted = c.refusal.empty();
        const Outcome outcome = stream_against(identity, c.host, ca.certificate_pem(), accepted);
        if (accepted) {
            EXPECT_TRUE(outcome.live) << outcome.log;
            EXPECT_EQ(outcome.reached, 1u);
            // The token route's handshake and the lane's: a host name is named, an address never is.
            const std::string named = c.host == "localhost" ? "localhost" : "";
            EXPECT_THAT(outcome.server_names, ::testing::ElementsAre(named, named));
            EXPECT_EQ(outcome.log.find("could not connect"), std::string::npos) << outcome.log;
        } else {
            EXPECT_FALSE(outcome.live);
            EXPECT_EQ(outcome.reached, 0u) << "the service saw the upgrade";
            EXPECT_NE(outcome.log.find("live transcript (Me): could not connect: the TLS handshake failed"),
                      std::string::npos)
                << outcome.log;
            EXPECT_NE(outcome.log.find(c.refusal), std::string::npos) << outcome.log;
        }
    }
}

// Every recording's lanes use the one connector, whose trusted certificates were read once.
TEST(BuiltSpeechService, IsMadeOncePerProcess) {
    const auto first = built_speech_service();
    const auto second = built_speech_service();
    ASSERT_NE(first.connector, nullptr);
    EXPECT_EQ(first.connector, second.connector);
    EXPECT_EQ(first.address, second.address);
}

}  // namespace
}  // namespace tandrel::live_transcript::testing
