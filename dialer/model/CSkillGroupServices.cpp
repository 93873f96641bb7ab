/*
 * Keeps the installed services in an atomic pointer; the acquire load pairs with the release
 * store, and null falls back to the static default.
 */
#include "dialer/model/CSkillGroupServices.h"

#include <atomic>

namespace {

CSkillGroupServices g_default;
std::atomic<CSkillGroupServices*> g_services{nullptr};

}  // namespace

CSkillGroupServices& SkillGroupServices() {
    CSkillGroupServices* s = g_services.load(std::memory_order_acquire);
    return s != nullptr ? *s : g_default;
}

void SetSkillGroupServices(CSkillGroupServices* services) {
    g_services.store(services, std::memory_order_release);
}
