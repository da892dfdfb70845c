// SignHash through the signing adapter's entry point, the PIN already given, against a bare
// C_SignInit + C_Sign loop on the same SoftHSM2 key (through p11-kit as well), for EC P-256 and
// RSA-2048. The figure: the adapter's signatures per second as a share of the bare loop's.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#define CRYPTOKI_GNU 1
#include <p11-kit/p11-kit.h>
#include <p11-kit/pkcs11.h>

#include <quillar/adapter.h>

#include "platform/process/process.h"
#include "platform/process/shared_library.h"
#include "ratio_runner.h"
#include "toolbox/encoding.h"
#include "json/jsonmap.h"

namespace {

namespace fs = std::filesystem;
constexpr const char* pin = "735911";

struct World {
    fs::path folder;
    quillar::platform::SharedLibrary adapter;
    QuillarCallJsonMapMethod call = nullptr;
    std::map<std::string, std::string> ids; // "EC" / "RSA" → certificate id
    std::string hash = quillar::base64Encode(std::string(32, '\x42').data(), 32);

    World() {
        folder = fs::temp_directory_path() / ("quillar-bench-sign-" + std::to_string(getpid()));
        fs::create_directories(folder / "data");
        const auto made = quillar::platform::runAndRead(
            {"/bin/bash", QUILLAR_MAKE_TOKENS, (folder / "tokens").string(), pin});
        if (made.exitCode != 0)
            throw std::runtime_error("tokens not made: " + made.output);
        std::ofstream(folder / "plan") << "once\npin " << pin << "\npin " << pin << "\n";
        setenv("SOFTHSM2_CONF", (folder / "tokens/softhsm2.conf").c_str(), 1);
        setenv("QUILLAR_PINENTRY", QUILLAR_SCRIPTED_PINENTRY, 1);
        setenv("QUILLAR_TEST_PINENTRY_PLAN", (folder / "plan").c_str(), 1);
        setenv("QUILLAR_DATA_DIR", (folder / "data").c_str(), 1);
        std::string error;
        adapter = quillar::platform::SharedLibrary::open(
            std::string(QUILLAR_PROGRAM_DIR) + "/QuillarSign/QuillarSign.so", error);
        if (!adapter)
            throw std::runtime_error("adapter not loaded: " + error);
        call = reinterpret_cast<QuillarCallJsonMapMethod>(
            adapter.symbol(QUILLAR_CALL_JSON_MAP_METHOD));
        invoke(QUILLAR_FUNCTION_UNLOCK, {{"url", "https://bench.example"}});
        const auto listed = nlohmann::json::parse(invoke("GetCertificates", {}));
        for (const auto& entry : listed)
            if (entry["subject"].get<std::string>().find("Each Use") == std::string::npos &&
                entry["purpose"].get<std::vector<std::string>>() ==
                    std::vector<std::string>{"signing"})
                ids[entry["keyType"].get<std::string>()] = entry["id"].get<std::string>();
        for (const auto& [type, id] : ids) // the PIN, once per token
            if (invoke("SignHash", {{"CertificateId", id}, {"Hash", hash}}).size() < 40)
                throw std::runtime_error("no signature with the " + type + " key");
    }
    ~World() {
        invoke(QUILLAR_FUNCTION_RELEASE, {});
        std::error_code ignored;
        fs::remove_all(folder, ignored);
    }

    std::string invoke(const char* function, const std::map<std::string, std::string>& values) {
        JsonMap* request = quillar::newJsonMap();
        for (const auto& [key, value] : values)
            quillar::setJsonMapValue(request, key.c_str(), value.c_str());
        std::string answer = call(request, function);
        quillar::destroyJsonMap(&request);
        return answer;
    }
};

World& world();

void adapterSignHash(benchmark::State& state, const char* keyType) {
    World& w = world();
    const std::map<std::string, std::string> request{{"CertificateId", w.ids.at(keyType)},
                                                     {"Hash", w.hash}};
    for (auto _ : state) {
        const std::string signature = w.invoke("SignHash", request);
        if (signature.size() < 40)
            state.SkipWithError(("answer " + signature).c_str());
        benchmark::DoNotOptimize(signature);
    }
}

// The same key through its own p11-kit instance: one session, logged in, one C_SignInit and
// one C_Sign per signature, the input as the adapter gives it to the token.
struct BareKey {
    CK_FUNCTION_LIST** modules = nullptr;
    ck_function_list* module = nullptr;
    ck_session_handle_t session = 0;
    ck_object_handle_t key = 0;
    ck_mechanism_type_t mechanism = CKM_ECDSA;
    std::vector<unsigned char> input;

    explicit BareKey(const std::string& label, unsigned char id, ck_mechanism_type_t type)
        : mechanism(type) {
        world(); // the tokens exist
        modules = p11_kit_modules_load_and_initialize(0);
        for (int m = 0; modules[m] != nullptr && module == nullptr; ++m) {
            unsigned long count = 16;
            ck_slot_id_t slots[16];
            if (modules[m]->C_GetSlotList(1, slots, &count) != CKR_OK)
                continue;
            for (unsigned long s = 0; s < count; ++s) {
                ck_token_info info{};
                modules[m]->C_GetTokenInfo(slots[s], &info);
                if (std::string(reinterpret_cast<char*>(info.label), label.size()) == label) {
                    module = modules[m];
                    module->C_OpenSession(slots[s], CKF_SERIAL_SESSION, nullptr, nullptr, &session);
                }
            }
        }
        if (module == nullptr)
            throw std::runtime_error("token " + label + " not found");
        module->C_Login(session, CKU_USER, reinterpret_cast<unsigned char*>(const_cast<char*>(pin)),
                        6);
        ck_object_class_t keyClass = CKO_PRIVATE_KEY;
        ck_attribute match[] = {{CKA_CLASS, &keyClass, sizeof keyClass}, {CKA_ID, &id, 1}};
        unsigned long found = 0;
        module->C_FindObjectsInit(session, match, 2);
        module->C_FindObjects(session, &key, 1, &found);
        module->C_FindObjectsFinal(session);
        if (found != 1)
            throw std::runtime_error("key not found");
        // RSA PKCS#1 v1.5 signs the DigestInfo of the SHA-256 hash, ECDSA the hash itself.
        static constexpr unsigned char sha256Info[] = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60,
                                                       0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02,
                                                       0x01, 0x05, 0x00, 0x04, 0x20};
        if (type == CKM_RSA_PKCS)
            input.assign(std::begin(sha256Info), std::end(sha256Info));
        input.insert(input.end(), 32, 0x42);
    }
    ~BareKey() {
        module->C_CloseSession(session);
        p11_kit_modules_finalize_and_release(modules);
    }
};

// What the benchmarks share, made on first use and torn down by main() before it returns, the
// bare keys before the adapter. Left to static destructors, a bare key would close its session
// at exit in an order set by which benchmark ran first (they are interleaved at random), and
// SoftHSM's own state, a static object of the module, may be gone by then.
struct Shared {
    std::unique_ptr<World> world;
    std::map<std::string, std::unique_ptr<BareKey>> bareKeys; // by token label

    void tearDown() {
        bareKeys.clear(); // closes their sessions, finalises their p11-kit instance
        world.reset();    // releases the adapter, deletes the tokens
    }
} shared;

World& world() {
    if (!shared.world)
        shared.world = std::make_unique<World>();
    return *shared.world;
}

void bareSign(benchmark::State& state, const char* label, unsigned char id,
              ck_mechanism_type_t type) {
    auto& bare = shared.bareKeys[label];
    if (!bare)
        bare = std::make_unique<BareKey>(label, id, type);
    unsigned char signature[512];
    for (auto _ : state) {
        ck_mechanism mechanism{bare->mechanism, nullptr, 0};
        unsigned long length = sizeof signature;
        if (bare->module->C_SignInit(bare->session, &mechanism, bare->key) != CKR_OK ||
            bare->module->C_Sign(bare->session, bare->input.data(), bare->input.size(), signature,
                                 &length) != CKR_OK)
            state.SkipWithError("C_Sign failed");
        benchmark::DoNotOptimize(signature);
    }
}

BENCHMARK_CAPTURE(adapterSignHash, ec, "EC");
BENCHMARK_CAPTURE(bareSign, ec, "Quillar EC", 0x01, CKM_ECDSA);
BENCHMARK_CAPTURE(adapterSignHash, rsa, "RSA");
BENCHMARK_CAPTURE(bareSign, rsa, "Quillar RSA", 0x11, CKM_RSA_PKCS);

} // namespace

int main(int argc, char** argv) {
    const auto medians = quillar::bench::runForMedians(argc, argv);
    shared.tearDown();
    for (const char* key : {"ec", "rsa"}) {
        const std::string suffix = std::string("/") + key;
        const auto adapter = medians.find("adapterSignHash" + suffix);
        const auto bare = medians.find("bareSign" + suffix);
        if (adapter == medians.end() || bare == medians.end())
            continue;
        std::printf(
            "SignHash through the adapter (%s): %.1f us per signature, bare C_Sign %.1f us: "
            "%.3fx the bare loop's signatures per second (target >= 0.9)\n",
            key, adapter->second / 1000.0, bare->second / 1000.0, bare->second / adapter->second);
    }
    return 0;
}
