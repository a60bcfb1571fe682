// "forget" through quorlin-service against a real Secret Service (a private
// D-Bus session with gnome-keyring, see with_keyring.sh): the service deletes
// a library entry's saved credentials and takes a missing item as done.
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "quorlin/mount_messages.h"
#include "quorlin/saved_credentials.h"
#include "testsupport/mount_service.h"

namespace {

using namespace std::chrono_literals;

std::string failureCode(auto &&operation) {
    try {
        operation();
    } catch (const quorlin::EngineFailure &failure) {
        return failure.code();
    }
    return "";
}

TEST(ServiceKeyring, ForgetDeletesTheSavedCredentialsOfOneEntry) {
    // The service reaches the keyring on the session bus of this test.
    std::vector<std::string> environment{"PATH=/usr/bin:/bin:/usr/sbin:/sbin"};
    for (const char *name : {"DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR", "HOME"}) {
        if (const char *value = std::getenv(name)) {
            environment.push_back(std::string(name) + "=" + value);
        }
    }
    testsupport::ServiceBundle bundle;
    testsupport::ServiceProcess service(bundle.service(), {"--foreground", bundle.runtime()},
                                        bundle.scratch("service.err"), environment);
    ASSERT_TRUE(testsupport::waitForSocket(bundle.socket(), 10s)) << service.errors();

    auto forget = testsupport::request(2, "forget");
    forget.entryID = testsupport::request(1, "list").operationID;
    const auto kept = testsupport::request(1, "list").operationID;
    for (const quorlin::Uuid &id : {*forget.entryID, kept}) {
        quorlin::SavedMountCredentials saved;
        saved.frame = quorlin::SecretBytes::copyOf(std::string_view("credential request"));
        saved.device = 1;
        saved.inode = 2;
        quorlin::SavedCredentials::save(saved, id, "box.xqm");
    }

    for (int i = 0; i < 2; ++i) {  // the second finds nothing, which is no failure
        const auto reply = testsupport::exchange(bundle.socket(), forget);
        ASSERT_TRUE(reply);
        EXPECT_FALSE(reply->error) << reply->error->message();
    }
    EXPECT_EQ(failureCode([&] { quorlin::SavedCredentials::load(*forget.entryID); }), "keychain");
    EXPECT_EQ(quorlin::SavedCredentials::load(kept).frame,
              quorlin::SecretBytes::copyOf(std::string_view("credential request")));
}

// A service started without the user's session bus (by a client outside
// the desktop session, or an older one) answers a request that needs the
// keyring with the text that says how to give it one.
TEST(ServiceKeyring, AServiceWithoutTheSessionBusSaysHowToReachIt) {
    if (access(("/run/user/" + std::to_string(geteuid()) + "/bus").c_str(), F_OK) == 0) {
        GTEST_SKIP() << "the user's runtime folder has a bus, which the service finds";
    }
    testsupport::ServiceBundle bundle;
    testsupport::ServiceProcess service(bundle.service(), {"--foreground", bundle.runtime()},
                                        bundle.scratch("service.err"),
                                        {"PATH=/usr/bin:/bin:/usr/sbin:/sbin"});
    ASSERT_TRUE(testsupport::waitForSocket(bundle.socket(), 10s)) << service.errors();
    auto forget = testsupport::request(2, "forget");
    forget.entryID = testsupport::request(1, "list").operationID;
    const auto reply = testsupport::exchange(bundle.socket(), forget);
    ASSERT_TRUE(reply);
    ASSERT_TRUE(reply->error);
    EXPECT_EQ(reply->error->code(), "keychain");
    EXPECT_EQ(reply->error->message(), quorlin::MountText::keyringUnreachable);
}

}  // namespace
