/*
 * Runs the pairing desk against real defaults and keychain files in a temporary home directory,
 * with a clock the test moves and a code that is always the same. Requests are built as text,
 * parsed, handed to the desk, and the answers are read back as a phone would read them. Reopening
 * the stores and making a new desk plays a restart, which shows what really reached the files. The
 * tests follow the cable key, the list of phones, the proofs, the log and two threads storing at
 * once.
 */
#include "CameraCore/Link/PairingDesk.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <barrier>
#include <filesystem>
#include <thread>

#include "CameraCore/Link/PairingWire.h"
#include "CameraCore/Link/WireText.h"
#include "Platform/Defaults/Defaults.h"
#include "Platform/Keychain/Keychain.h"
#include "Platform/Log/Log.h"
#include "Platform/Paths/Paths.h"

namespace mirola {
namespace {
namespace fs = std::filesystem;

// Each desk draws this same code, so a test can send it without asking, with or without the
// separators a person might type.
constexpr std::string_view kCode = "246810";

// Goes through the real parser so that the desk sees a head as a request would give it. The check
// is an EXPECT because gtest's ASSERT can't be used in a function that returns a value.
HTTPHead head(std::string_view method, std::string_view path, std::initializer_list<std::string> fields) {
    std::string text = std::string(method) + " " + std::string(path) + " HTTP/1.1\r\nHost: mac\r\n";
    for (const auto& f : fields) text += f + "\r\n";
    text += "\r\n";
    auto r = HTTPHeadParser::parseAll(text, 16384);
    EXPECT_EQ(r.kind, HTTPHeadResult::Kind::head) << text;
    return r.head;
}

// lstat looks at the entry itself, so a link would report its own mode and not its target's. The
// mask removes the file type and leaves the permission bits.
unsigned modeOf(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

// A desk over real defaults and keychain files in a temporary MIROLA_HOME,
// as the app lays them out.
class PairingDeskTest : public ::testing::Test {
protected:
    void SetUp() override {
        log::setSyslogEnabled(false);
        // mkdtemp writes the final name over the X's, so this has to be a writable array.
        char tmpl[] = "/tmp/mirola-desk-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        home_ = tmpl;
        // Must come before the paths below are asked for, so that they fall inside the temporary
        // directory.
        setenv("MIROLA_HOME", home_.c_str(), 1);
        defaultsFile_ = paths::configDir() / "defaults.json";
        keychainDir_ = paths::dataDir() / "keychain";
        reopen();
    }
    void TearDown() override {
        unsetenv("MIROLA_HOME");
        fs::remove_all(home_);
    }

    // Fresh store objects over the same files: what the next run of the app sees.
    void reopen() {
        defaults_ = std::make_unique<Defaults>(defaultsFile_);
        keychain_ = std::make_unique<Keychain>(keychainDir_);
    }
    std::unique_ptr<PairingDesk> makeDesk() {
        // The clock reads now_ at each call, so a test moves time for a living desk by adding to
        // now_.
        return std::make_unique<PairingDesk>(*defaults_, *keychain_, [this] { return now_; },
                                             [] { return std::string(kCode); });
    }
    std::vector<uint8_t> keychainKey() { return keychain_->get(PairingStore::cableKeyName).value; }

    // The phone's side of POST /pair, through the answer's wire form.
    std::optional<PairReply> pairAs(PairingDesk& desk, std::initializer_list<std::string> fields) {
        // The answer is reduced to its status and body and parsed again, so what the tests compare
        // has been through the encoding.
        PairReply answer = desk.pair(head("POST", "/pair", fields), "Studio Mac");
        return PairReply::read(answer.status(), answer.body());
    }

    fs::path home_, defaultsFile_, keychainDir_;
    std::unique_ptr<Defaults> defaults_;
    std::unique_ptr<Keychain> keychain_;
    double now_ = 1000.0;
};

TEST_F(PairingDeskTest, FirstStartStoresIdAndKeyNextStartReusesThem) {
    auto desk = makeDesk();
    EXPECT_EQ(desk->cableKeySource(), PairingDesk::KeySource::created);
    // The id has the text form of a UUID, 36 characters of capital hex digits and hyphens.
    EXPECT_EQ(desk->macID().size(), 36u);
    EXPECT_EQ(desk->macID().find_first_not_of("0123456789ABCDEF-"), std::string::npos);
    EXPECT_EQ(defaults_->string(PairingStore::macIDKey), desk->macID());
    const auto& raw = desk->cableKey().key.raw();
    EXPECT_EQ(keychainKey(), std::vector<uint8_t>(raw.begin(), raw.end()));
    EXPECT_EQ(modeOf(keychain_->itemPath(PairingStore::cableKeyName)), 0600u);
    EXPECT_EQ(modeOf(defaultsFile_), 0600u);
    // The private key belongs in the keychain alone and must not also be written to the defaults
    // file.
    EXPECT_FALSE(defaults_->contains(PairingStore::cableKeyName));

    // Copies, because the desk they come from is destroyed on the next line.
    const std::string id = desk->macID(), publicKey = desk->cableKey().publicHex();
    desk.reset();
    reopen();
    desk = makeDesk();
    EXPECT_EQ(desk->cableKeySource(), PairingDesk::KeySource::keychain);
    EXPECT_EQ(desk->macID(), id);
    EXPECT_EQ(desk->cableKey().publicHex(), publicKey);
    EXPECT_NE(PairingStore::makeUUID(), PairingStore::makeUUID());
}

TEST_F(PairingDeskTest, CableKeyFromDefaultsMovesIntoKeychain) {
    const auto legacy = crypto::Ed25519PrivateKey::generate();
    const std::vector<uint8_t> raw(legacy.raw().begin(), legacy.raw().end());
    // Puts the key where the desk looks when the keychain has none.
    defaults_->setBytes(PairingStore::cableKeyName, raw);
    auto desk = makeDesk();
    EXPECT_EQ(desk->cableKeySource(), PairingDesk::KeySource::movedFromDefaults);
    EXPECT_EQ(desk->cableKey().publicHex(), wiretext::hexLower(legacy.publicKey()));
    EXPECT_EQ(keychainKey(), raw);
    // Fresh objects read the file again, so this shows that the removal was stored and not just
    // made in memory.
    reopen();
    EXPECT_FALSE(defaults_->contains(PairingStore::cableKeyName));

    // A keychain item that holds no key is replaced; a defaults copy beside
    // a good keychain key is dropped.
    ASSERT_TRUE(keychain_->put(PairingStore::cableKeyName, std::vector<uint8_t>(31, 7)));
    desk = makeDesk();
    EXPECT_EQ(desk->cableKeySource(), PairingDesk::KeySource::created);
    EXPECT_EQ(keychainKey().size(), 32u);
    // With a good key in both places the keychain wins. The older defaults copy must not bring its
    // key back.
    defaults_->setBytes(PairingStore::cableKeyName, raw);
    auto again = makeDesk();
    EXPECT_EQ(again->cableKeySource(), PairingDesk::KeySource::keychain);
    EXPECT_EQ(again->cableKey().publicHex(), desk->cableKey().publicHex());
    EXPECT_FALSE(defaults_->contains(PairingStore::cableKeyName));
}

TEST_F(PairingDeskTest, UnreadableKeychainNeverLosesTheStoredKey) {
    // The item cannot be read (a link is never followed), as opposed to absent.
    const auto stored = crypto::Ed25519PrivateKey::generate();
    const std::vector<uint8_t> raw(stored.raw().begin(), stored.raw().end());
    Keychain elsewhere(home_ / "elsewhere");
    ASSERT_TRUE(elsewhere.put("key", raw));
    fs::create_directories(keychainDir_);
    fs::create_symlink(elsewhere.itemPath("key"), keychain_->itemPath(PairingStore::cableKeyName));
    // The rest of the test depends on this status. An absent item may be filled with a new key,
    // but an unavailable one may still hold the real key and must be left alone.
    ASSERT_EQ(keychain_->get(PairingStore::cableKeyName).status, SecretStatus::unavailable);

    const auto legacy = crypto::Ed25519PrivateKey::generate();
    const std::vector<uint8_t> legacyRaw(legacy.raw().begin(), legacy.raw().end());
    struct Case {
        bool legacyInDefaults;
    };
    // The case without a defaults copy has to run first, because the copy set in the second one
    // stays in the store.
    for (Case c : {Case{false}, Case{true}}) {
        if (c.legacyInDefaults) defaults_->setBytes(PairingStore::cableKeyName, legacyRaw);
        // Captures anew in each round, so the count of one below holds for a single desk start.
        log::CaptureLines lines;
        auto desk = makeDesk();
        EXPECT_EQ(desk->cableKeySource(), PairingDesk::KeySource::thisRunOnly);
        EXPECT_EQ(lines.count("kept for this run only"), 1u);
        EXPECT_FALSE(lines.contains(desk->cableKey().publicHex()));
        if (c.legacyInDefaults) {
            EXPECT_EQ(desk->cableKey().publicHex(), wiretext::hexLower(legacy.publicKey()));
            EXPECT_EQ(defaults_->bytes(PairingStore::cableKeyName), legacyRaw);  // not dropped before it is safe
        }
        // The link is still a link and its target still holds the same bytes, so the desk neither
        // replaced the item nor wrote through it.
        EXPECT_TRUE(fs::is_symlink(keychain_->itemPath(PairingStore::cableKeyName)));
        EXPECT_EQ(elsewhere.get("key").value, raw);
    }
}

TEST_F(PairingDeskTest, PairProveUnpairAndPairAgain) {
    log::CaptureLines lines;
    auto desk = makeDesk();
    // The gate is taken before any phone is paired. It must follow later pairings and removals,
    // not a copy of the list as it is now.
    SenderGate gate = desk->gate();
    const SenderAddress phoneAt{"192.168.1.40", 51000};

    // The digits are right, but no code has been shown yet, so the answer is not a wrong try.
    EXPECT_EQ(pairAs(*desk, {"X-Mirola-Code: 246 810", "X-Mirola-Phone-Id: P1"}), PairReply::notShowing());
    EXPECT_EQ(desk->showCode(), kCode);
    // The hyphen in the code is ignored, and the percent escapes in the name decode to an
    // apostrophe and a space.
    auto answer = desk->pair(head("POST", "/pair", {"X-Mirola-Code: 246-810", "X-Mirola-Phone-Id: P1",
                                                    "X-Mirola-Phone-Name: Ana%27s%20phone"}),
                             "Studio Mac");
    auto reply = PairReply::read(answer.status(), answer.body());
    ASSERT_TRUE(reply && reply->kind == PairReply::Kind::paired) << answer.body();
    const PairingToken token = *reply->token;
    EXPECT_EQ(answer.status(), 200);
    // Compared as exact text, which pins the alphabetical order of the keys and the lack of
    // spaces.
    EXPECT_EQ(answer.body(), R"({"id":")" + desk->macID() + R"(","key":")" + desk->cableKey().publicHex() +
                                 R"(","name":"Studio Mac","ok":true,"token":")" + token.hex() + R"("})");
    EXPECT_EQ(reply->macKey, desk->cableKey().publicHex());
    EXPECT_EQ(desk->name("P1"), "Ana's phone");
    EXPECT_EQ(gate.identify(phoneAt, std::optional<std::string_view>(token.hex()), std::nullopt), "P1");

    // The answer was sent after the list was stored: the next run knows P1,
    // by its token's hash only.
    reopen();
    auto stored = defaults_->bytes(PairingStore::phonesKey);
    ASSERT_TRUE(stored);
    const std::string storedText(stored->begin(), stored->end());
    // Searches the stored bytes themselves, so a token saved under any field name would be found.
    EXPECT_EQ(storedText.find(token.hex()), std::string::npos);
    EXPECT_EQ(PairingStore::decodePhones(storedText),
              (std::vector<PairedPhone>{{"P1", "Ana's phone", token.fingerprint()}}));
    // The old desk is destroyed by this assignment, which leaves the gate taken from it without a
    // desk.
    desk = makeDesk();
    EXPECT_EQ(desk->phoneID(token), "P1");
    // A gate outliving its desk names nobody.
    EXPECT_FALSE(gate.identify(phoneAt, std::optional<std::string_view>(token.hex()), std::nullopt));
    gate = desk->gate();
    EXPECT_EQ(gate.identify(phoneAt, std::optional<std::string_view>(token.hex()), std::nullopt), "P1");

    // The phone proves the address it dialled.
    const std::string nonce = AddressProof::makeNonce();
    auto proveHead = head("GET", "/prove", {"X-Mirola-Phone-Id: P1", "X-Mirola-Nonce: " + nonce});
    auto proof = desk->prove(proveHead, "::ffff:192.168.1.10", "Studio Mac");
    ASSERT_TRUE(proof);
    auto proofRead = ProofReply::read(200, proof->body());
    ASSERT_TRUE(proofRead);
    EXPECT_EQ(AddressProof::provenName(*proofRead, token, nonce, *MacAddress::fromTyped("192.168.1.10")),
              "Studio Mac");
    // The proof is tied to the address as well as to the token and nonce, so the same reply proves
    // nothing for 192.168.1.11.
    EXPECT_FALSE(AddressProof::provenName(*proofRead, token, nonce, *MacAddress::fromTyped("192.168.1.11")));
    // No proof is given for a phone that is not paired, for a request without a nonce, or for a
    // local address that can't be parsed.
    EXPECT_FALSE(desk->prove(head("GET", "/prove", {"X-Mirola-Phone-Id: P2", "X-Mirola-Nonce: " + nonce}),
                             "192.168.1.10", "Studio Mac"));
    EXPECT_FALSE(desk->prove(head("GET", "/prove", {"X-Mirola-Phone-Id: P1"}), "192.168.1.10", "Studio Mac"));
    EXPECT_FALSE(desk->prove(proveHead, "not an address", "Studio Mac"));

    // Heard phones talk for six seconds.
    desk->heard(token);
    now_ += 5.9;
    EXPECT_EQ(desk->talkingPhoneName(), "Ana's phone");
    EXPECT_EQ(desk->talkingPhoneIDs(), std::vector<std::string>{"P1"});
    // This brings the silence to the full six seconds, and the limit itself already counts as no
    // longer talking.
    now_ += 0.1;
    EXPECT_FALSE(desk->talkingPhoneName());

    // Revoked: no proof, no identity; a token nobody holds stores nothing.
    const auto before = fs::last_write_time(defaultsFile_);
    EXPECT_FALSE(desk->unpair(PairingToken::random()));
    EXPECT_EQ(fs::last_write_time(defaultsFile_), before);
    EXPECT_TRUE(desk->unpair(token));
    // The very same head was answered before, so the refusal comes from the removal and not from
    // the request.
    EXPECT_FALSE(desk->prove(proveHead, "192.168.1.10", "Studio Mac"));
    EXPECT_FALSE(gate.identify(phoneAt, std::optional<std::string_view>(token.hex()), std::nullopt));

    // Paired again: a new token; the old one names nobody, here or after a restart.
    desk->showCode();
    // No name is sent this time, so the phone is stored as "Phone" and the earlier name is not
    // carried over.
    auto again = pairAs(*desk, {"X-Mirola-Code: 246810", "X-Mirola-Phone-Id: P1"});
    ASSERT_TRUE(again && again->token);
    EXPECT_NE(*again->token, token);
    reopen();
    desk = makeDesk();
    EXPECT_EQ(desk->phoneID(*again->token), "P1");
    EXPECT_FALSE(desk->phoneID(token));
    EXPECT_EQ(desk->phoneNames(), std::vector<std::string>{"Phone"});

    // Nothing secret reached the log.
    const auto storedKey = keychainKey();
    // The fingerprints and both spellings of the code are searched for too, not just the tokens
    // and the private key. Capturing began before the first desk was made, so the creation of the
    // key is covered.
    const std::string secrets[] = {token.hex(), token.fingerprint(), again->token->hex(),
                                   again->token->fingerprint(), std::string(kCode), "246 810",
                                   wiretext::hexLower(storedKey), nonce, proof->proof};
    for (const auto& secret : secrets) {
        for (const auto& line : lines.lines()) EXPECT_EQ(line.find(secret), std::string::npos) << line;
    }
    // Shows that lines were captured at all. With an empty capture the search above would pass
    // without checking anything.
    EXPECT_TRUE(lines.contains("Mirola pairing: paired"));
}

TEST_F(PairingDeskTest, PairingRequestsAndAnswers) {
    auto desk = makeDesk();
    desk->showCode();
    // Without the code header a showing code counts one wrong try.
    EXPECT_EQ(pairAs(*desk, {"X-Mirola-Phone-Id: P1"}), PairReply::wrongCode(4));
    // Text that can't be turned into six digits uses up a try just like a wrong code.
    EXPECT_EQ(pairAs(*desk, {"X-Mirola-Code: 24681x"}), PairReply::wrongCode(3));
    EXPECT_EQ(PairReply::wrongCode(3).body(), R"({"error":"wrong code","ok":false,"triesLeft":3})");

    const std::string hundred(100, 'n');
    struct Case {
        std::optional<std::string> nameHeader;
        std::string name;
    };
    // Decoding is all or nothing, so one broken escape keeps the whole text as sent, and a plus
    // sign is not a space. An empty name stays empty, while a missing header gives "Phone". Names
    // are cut to 64 characters: in the last case the accent belongs to the 70th letter and goes
    // with it.
    const Case names[] = {
        {std::nullopt, "Phone"},
        {"Ana%20B", "Ana B"},
        {"50%", "50%"},          // broken escape: kept as sent
        {"a%zzb+c", "a%zzb+c"},
        {"%FF%FE", "%FF%FE"},    // escapes that spell no UTF-8: kept as sent
        {"", ""},
        {hundred, std::string(64, 'n')},
        {std::string(70, 'e') + "%CC%81", std::string(64, 'e')},
    };
    std::vector<std::string> ids;
    for (const auto& c : names) {
        // The pairing in the previous round used up its code, so each round needs a new showing.
        desk->showCode();
        // An initializer_list does not own its strings. Both lists are named variables so that the
        // strings live until pairAs has used them.
        std::initializer_list<std::string> withName = {"X-Mirola-Code: 246810",
                                                      "X-Mirola-Phone-Name: " + c.nameHeader.value_or("")};
        std::initializer_list<std::string> without = {"X-Mirola-Code: 246810"};
        auto reply = pairAs(*desk, c.nameHeader ? withName : without);
        ASSERT_TRUE(reply && reply->kind == PairReply::Kind::paired);
        // New phones are added at the end, so the last id and name belong to this round.
        ids.push_back(desk->phoneIDs().back());
        EXPECT_EQ(desk->phoneNames().back(), c.name) << c.nameHeader.value_or("(none)");
        EXPECT_EQ(ids.back().size(), 36u);  // made up: no id was sent
    }
    std::sort(ids.begin(), ids.end());
    // In a sorted list unique finds no neighbours to merge when all ids differ. Had two ids been
    // equal, the later pairing would have replaced the earlier phone and the count below would be
    // short of eight.
    EXPECT_EQ(std::unique(ids.begin(), ids.end()), ids.end());
    EXPECT_EQ(desk->pairedCount(), std::size(names));
    // Characters of several bytes survive the decoding, including an emoji followed by its skin
    // tone modifier.
    EXPECT_EQ(PairingStore::phoneName("%E2%80%94 %F0%9F%91%8D%F0%9F%8F%BD"), "\u2014 \U0001F44D\U0001F3FD");

    desk->forgetAll();
    EXPECT_EQ(desk->pairedCount(), 0u);
    reopen();
    auto stored = defaults_->bytes(PairingStore::phonesKey);
    ASSERT_TRUE(stored);
    // Forgetting stores an empty list and does not remove the entry.
    EXPECT_EQ(std::string(stored->begin(), stored->end()), "[]");
}

TEST_F(PairingDeskTest, ReadingPairAnswers) {
    const PairingToken token = PairingToken::random();
    const std::string key(64, 'a');
    const PairReply paired = PairReply::paired(token, "MAC-ID", "Mac", key, "ipad");
    EXPECT_EQ(PairReply::read(200, paired.body()), paired);
    // Each refusal has to come back as the same kind with the same number from nothing but its
    // status and body.
    for (const PairReply& r : {PairReply::wrongCode(2), PairReply::tooManyTries(30), PairReply::notShowing()})
        EXPECT_EQ(PairReply::read(r.status(), r.body()), r);

    const std::string t = token.hex();
    struct Case {
        int status;
        std::string body;
        // No value means that the answer could not be understood, which is different from a
        // refusal that was understood.
        std::optional<PairReply> expected;
    };
    // On success the token and id are required, while a missing "ok" is accepted and a key that is
    // not lower-case hex text is dropped without spoiling the rest. On refusal the number must be
    // an integer that fits, so "4", 4.5 and 99999999999 all fail. Status 409 needs no field, but
    // the body must still be an object.
    const Case cases[] = {
        {200, R"({"id":"I","key":")" + std::string(64, 'A') + R"(","name":"N","ok":true,"token":")" + t + "\"}",
         PairReply::paired(token, "I", "N", std::nullopt)},
        {200, R"({"id":"I","key":7,"name":"N","token":")" + t + "\"}", PairReply::paired(token, "I", "N", std::nullopt)},
        {200, R"({"id":"I","name":"N","token":")" + t.substr(1) + "\"}", std::nullopt},
        {200, R"({"name":"N","token":")" + t + "\"}", std::nullopt},
        {200, R"({"id":1,"name":"N","token":")" + t + "\"}", std::nullopt},
        {403, R"({"ok":false})", std::nullopt},
        {403, R"({"triesLeft":"4"})", std::nullopt},
        {403, R"({"triesLeft":4.5})", std::nullopt},
        {429, R"({"retryAfter":99999999999})", std::nullopt},
        {409, "{}", PairReply::notShowing()},
        {409, "[]", std::nullopt},
        {500, R"({"ok":false})", std::nullopt},
        {200, "", std::nullopt},
        {200, "{\"id\":\"I\xff\"}", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(PairReply::read(c.status, c.body), c.expected) << c.status << " " << c.body;
}

TEST_F(PairingDeskTest, ConcurrentPairAndForgetStoreTheLatestList) {
    // A long list takes a while to write, which leaves time for a forget on
    // another thread to store its empty list first: the longer, older list
    // must not land on top of it.
    std::vector<PairedPhone> many;
    for (int i = 0; i < 5000; ++i) many.push_back({"old-" + std::to_string(i), "Phone", std::string(64, 'a')});
    const std::string manyJson = PairingStore::encodePhones(many);
    // Which thread stores first varies from run to run, so several rounds give a wrong order more
    // chances to show up.
    for (int round = 0; round < 4; ++round) {
        // The round before left an empty list behind, so the long one is stored again before a new
        // desk loads it.
        defaults_->setBytes(PairingStore::phonesKey, std::vector<uint8_t>(manyJson.begin(), manyJson.end()));
        auto desk = makeDesk();
        ASSERT_EQ(desk->pairedCount(), many.size());
        desk->showCode();
        std::thread pairing([&] {
            desk->pair(head("POST", "/pair", {"X-Mirola-Code: 246810", "X-Mirola-Phone-Id: new"}), "Mac");
        });
        // Waits for the count to leave 5000, which happens once the new phone is in the list,
        // possibly while that list is still being written. The loop ends only if the pairing
        // succeeds.
        std::thread forgetting([&] {
            while (desk->pairedCount() == many.size()) std::this_thread::yield();  // until the pairing changed the list
            desk->forgetAll();
        });
        // Both threads must have finished before the file is read, or a late write could still
        // change it.
        pairing.join();
        forgetting.join();
        // Reads the file through a new object, so the result is what a restart would find and not
        // what the desk holds in memory.
        Defaults nextRun(defaultsFile_);
        auto stored = nextRun.bytes(PairingStore::phonesKey);
        ASSERT_TRUE(stored);
        EXPECT_EQ(std::string(stored->begin(), stored->end()), "[]") << "round " << round;
        EXPECT_EQ(desk->pairedCount(), 0u);
    }
}

TEST_F(PairingDeskTest, StoredListThatCannotBeReadStartsEmptyAndIsKept) {
    // Text that is not JSON, an object in place of the list, an entry without a hash, a hash that
    // is a number, and a number in place of an entry. One bad entry is enough to make the whole
    // list unreadable.
    const std::vector<std::string> unreadable = {
        "not json", "{}", R"([{"id":"a","name":"b"}])", R"([{"id":"a","name":"b","tokenHash":1}])", R"([1])"};
    for (const auto& text : unreadable) {
        defaults_->setBytes(PairingStore::phonesKey, std::vector<uint8_t>(text.begin(), text.end()));
        auto desk = makeDesk();
        EXPECT_EQ(desk->pairedCount(), 0u) << text;
        auto kept = defaults_->bytes(PairingStore::phonesKey);
        // Starting with no phones must not store an empty list over text that could not be read.
        EXPECT_EQ(std::string(kept->begin(), kept->end()), text);
    }
    // Unknown fields are ignored, so a list with extra fields still loads.
    EXPECT_EQ(PairingStore::decodePhones(R"([{"id":"a","name":"b","tokenHash":"c","extra":true}])"),
              (std::vector<PairedPhone>{{"a", "b", "c"}}));
}

TEST_F(PairingDeskTest, SharedDeskUsesTheAppsFiles) {
    // The shared desk is one object for the whole process, built at the first call. That call has
    // to happen here, while MIROLA_HOME points at this test's directory, or the files checked
    // below would be somewhere else.
    PairingDesk& desk = PairingDesk::shared();
    EXPECT_EQ(&desk, &PairingDesk::shared());
    // The shared desk opens its own stores, so its id is looked up through a new object that reads
    // the same file.
    EXPECT_EQ(Defaults(defaultsFile_).string(PairingStore::macIDKey), desk.macID());
    EXPECT_EQ(keychain_->get(PairingStore::cableKeyName).value.size(), 32u);
    // Holds because this test's directory started out empty, with no key in the keychain or the
    // defaults.
    EXPECT_EQ(desk.cableKeySource(), PairingDesk::KeySource::created);
}

}  // namespace
}  // namespace mirola
