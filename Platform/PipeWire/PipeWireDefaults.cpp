#include "Platform/PipeWire/PipeWireDefaults.h"

#include <pipewire/extensions/metadata.h>
#include <spa/utils/json.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <utility>

namespace mirola {

std::string PipeWireDefaults::nodeName(const char* json) {
    if (!json) return {};
    spa_json top, object;
    spa_json_init(&top, json, std::strlen(json));
    if (spa_json_enter_object(&top, &object) <= 0) return {};
    char key[64];
    while (spa_json_get_string(&object, key, sizeof key) > 0) {
        if (std::strcmp(key, "name") == 0) {
            char name[512];
            return spa_json_get_string(&object, name, sizeof name) > 0 ? std::string(name) : std::string();
        }
        const char* value = nullptr;
        if (spa_json_next(&object, &value) <= 0) break;
    }
    return {};
}

PipeWireDefaults::PipeWireDefaults(Told told, std::function<void()> woke)
    : told_(std::move(told)), woke_(std::move(woke)) {}

PipeWireDefaults::~PipeWireDefaults() {
    // The loop may be gone already; nobody waits or listens any more.
    woke_ = nullptr;
    told_ = nullptr;
    detach();
}

bool PipeWireDefaults::attach(pw_context* context, const std::string& remote) {
    detach();
    pw_properties* props = remote.empty() ? nullptr : pw_properties_new(PW_KEY_REMOTE_NAME, remote.c_str(), nullptr);
    core_ = pw_context_connect(context, props, 0);
    if (!core_) return false;
    gone_ = false;
    lastAsked_ = lastAnswer_ = -1;
    coreEvents_ = {};
    coreEvents_.version = PW_VERSION_CORE_EVENTS;
    coreEvents_.done = &PipeWireDefaults::coreDone;
    coreEvents_.error = &PipeWireDefaults::coreError;
    pw_core_add_listener(core_, &coreListener_, &coreEvents_, this);
    registry_ = pw_core_get_registry(core_, PW_VERSION_REGISTRY, 0);
    if (!registry_) return true;
    registryEvents_ = {};
    registryEvents_.version = PW_VERSION_REGISTRY_EVENTS;
    registryEvents_.global = &PipeWireDefaults::global;
    registryEvents_.global_remove = &PipeWireDefaults::globalRemove;
    pw_registry_add_listener(registry_, &registryListener_, &registryEvents_, this);
    return true;
}

void PipeWireDefaults::detach() {
    dropMetadata();
    if (registry_) {
        spa_hook_remove(&registryListener_);
        pw_proxy_destroy(reinterpret_cast<pw_proxy*>(registry_));
    }
    registry_ = nullptr;
    if (core_) {
        spa_hook_remove(&coreListener_);
        pw_core_disconnect(core_);
    }
    core_ = nullptr;
    // Whoever waits for an answer on it has it: none comes.
    lastAnswer_ = INT_MAX;
    if (woke_) woke_();
}

int PipeWireDefaults::askAfterAll() {
    if (!core_ || gone_) return -1;
    const bool reread = answered_ && metadata_ && rereadAnswer_ < 0;
    if (reread) rebind();
    const int seq = pw_core_sync(core_, PW_ID_CORE, 0);
    if (seq < 0) return -1;
    lastAsked_ = seq;
    if (reread) rereadAnswer_ = seq;
    return seq;
}

void PipeWireDefaults::rebind() {
    const uint32_t id = metadataID_;
    spa_hook_remove(&metadataListener_);
    pw_proxy_destroy(reinterpret_cast<pw_proxy*>(metadata_));
    metadata_ = nullptr;
    reread_ = configured_;
    bindMetadata(id);
}

void PipeWireDefaults::bindMetadata(uint32_t id) {
    metadata_ = static_cast<struct pw_metadata*>(
        pw_registry_bind(registry_, id, PW_TYPE_INTERFACE_Metadata, PW_VERSION_METADATA, 0));
    if (!metadata_) return;
    metadataID_ = id;
    metadataListener_ = {};
    metadataEvents_ = {};
    metadataEvents_.version = PW_VERSION_METADATA_EVENTS;
    metadataEvents_.property = &PipeWireDefaults::property;
    pw_metadata_add_listener(metadata_, &metadataListener_, &metadataEvents_, this);
}

// Numbers grow, and answers come in the order asked.
bool PipeWireDefaults::answered(int seq) const { return lastAnswer_ >= seq; }

void PipeWireDefaults::dropMetadata() {
    const bool told = answered_;
    if (metadata_ && answered_) metadataLost_ = true;
    if (metadata_) {
        spa_hook_remove(&metadataListener_);
        pw_proxy_destroy(reinterpret_cast<pw_proxy*>(metadata_));
    }
    metadata_ = nullptr;
    metadataID_ = SPA_ID_INVALID;
    firstAnswer_ = -1;
    rereadAnswer_ = -1;
    answered_ = false;
    madeDefaults_ = false;
    configured_.clear();
    if (told && told_) told_({}, ConfiguredBy::forgotten);
}

void PipeWireDefaults::global(void* data, uint32_t id, uint32_t, const char* type, uint32_t, const spa_dict* props) {
    auto* self = static_cast<PipeWireDefaults*>(data);
    if (self->metadata_ || !type || std::strcmp(type, PW_TYPE_INTERFACE_Metadata) != 0) return;
    const char* name = props ? spa_dict_lookup(props, PW_KEY_METADATA_NAME) : nullptr;
    if (!name || std::strcmp(name, "default") != 0) return;
    self->bindMetadata(id);
    if (!self->metadata_) return;
    self->firstWriteOwed_ = true;
    // Its properties come at once on the bind; the answer to this sync
    // comes after them.
    self->firstAnswer_ = pw_core_sync(self->core_, PW_ID_CORE, 0);
}

void PipeWireDefaults::globalRemove(void* data, uint32_t id) {
    auto* self = static_cast<PipeWireDefaults*>(data);
    if (id == self->metadataID_) self->dropMetadata();
}

int PipeWireDefaults::property(void* data, uint32_t subject, const char* key, const char*, const char* value) {
    auto* self = static_cast<PipeWireDefaults*>(data);
    if (subject != PW_ID_CORE) return 0;
    for (const auto inEffect : inEffectKeys)
        if (key && inEffect == key) self->madeDefaults_ = true;
    // No key: every property was cleared.
    if (key && configuredInputKey != key) return 0;
    // Read anew: what it holds now, told with the answer.
    if (self->rereadAnswer_ >= 0) {
        self->reread_ = value ? nodeName(value) : std::string();
        return 0;
    }
    self->configured_ = value ? nodeName(value) : std::string();
    // What the metadata holds as it is bound counts: it may be the session
    // manager's own write already.
    const bool first = std::exchange(self->firstWriteOwed_, false);
    if (self->answered_ && self->told_) self->told_(self->configured_, self->writer(first));
    return 0;
}

ConfiguredBy PipeWireDefaults::writer(bool first) const {
    // As it starts, the session manager writes back what it kept in its
    // store, most often before it made any default.
    if (!madeDefaults_) return ConfiguredBy::kept;
    // On a busy machine it may make the default from its store first and
    // write the store back after: as it comes back (a metadata went before
    // this one), the first write is that. (A user's choice comes first only
    // where it kept nothing, and is then asked over once.)
    if (first && metadataLost_) return ConfiguredBy::kept;
    return ConfiguredBy::user;
}

void PipeWireDefaults::coreError(void* data, uint32_t id, int, int res, const char*) {
    auto* self = static_cast<PipeWireDefaults*>(data);
    if (id != PW_ID_CORE || res != -EPIPE) return;
    // The daemon went: nothing more comes on this connection (the node's
    // own connection sees it go too, and reads the metadata anew once back).
    self->gone_ = true;
    self->lastAnswer_ = INT_MAX;
    if (self->woke_) self->woke_();
}

void PipeWireDefaults::coreDone(void* data, uint32_t id, int seq) {
    auto* self = static_cast<PipeWireDefaults*>(data);
    if (id != PW_ID_CORE) return;
    if (self->rereadAnswer_ >= 0 && seq >= self->rereadAnswer_) {
        self->rereadAnswer_ = -1;
        // A write the binding there was did not hear.
        if (self->reread_ != self->configured_) {
            self->configured_ = self->reread_;
            const bool first = std::exchange(self->firstWriteOwed_, false);
            if (self->told_) self->told_(self->configured_, self->writer(first));
        }
    }
    if (self->lastAsked_ >= 0 && seq <= self->lastAsked_ && seq > self->lastAnswer_) {
        self->lastAnswer_ = seq;
        if (self->woke_) self->woke_();
    }
    if (self->answered_ || !self->metadata_ || seq != self->firstAnswer_) return;
    self->answered_ = true;
    if (self->told_) self->told_(self->configured_, ConfiguredBy::kept);
}

}  // namespace mirola
