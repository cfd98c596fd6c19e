// SPDX-License-Identifier: GPL-3.0-or-later
#include "engine/varnelo_manager.h"

#include <utility>

#include "platform/core/log.h"

namespace varnelo::engine {

host::Value::Object statusEventBody(const StatusUpdate& status) {
    return {{"speed", status.speed}, {"energy", status.energy}, {"visualizer", status.visualizer}};
}

VarneloManager::VarneloManager(EngineDependencies dependencies, EventDelivery deliver)
    : engine_(std::make_shared<Engine>(std::move(dependencies))), deliver_(std::move(deliver)) {
    exportCommand("checkAccessibility", static_cast<void (VarneloManager::*)(host::Promise)>(
                                            &VarneloManager::checkAccessibility));
    exportCommand("requestAccessibility", &VarneloManager::requestAccessibility);
    exportCommand("getEngineStatus", static_cast<void (VarneloManager::*)(host::Promise)>(
                                         &VarneloManager::getEngineStatus));
    exportCommand("setFoleyClicks", &VarneloManager::setFoleyClicks);
    exportCommand("setSoundPreset", &VarneloManager::setSoundPreset);
    exportCommand("setFoleyPreset", &VarneloManager::setFoleyPreset);
    exportCommand("startEngine", static_cast<void (VarneloManager::*)(host::Promise)>(
                                     &VarneloManager::startEngine));
    exportCommand("stopEngine", &VarneloManager::stopEngine);
    exportCommand("setMusicVolume", &VarneloManager::setMusicVolume);
    exportCommand("setClickVolume", &VarneloManager::setClickVolume);
}

VarneloManager::~VarneloManager() {
    engine_->stop();
}

// ---- Commands ----

void VarneloManager::checkAccessibility(const PromiseReply& reply) {
    reply.resolve(engine_->canObserveKeys());
}

void VarneloManager::requestAccessibility() {
    engine_->requestKeyboardAccess();
}

void VarneloManager::getEngineStatus(const PromiseReply& reply) {
    reply.resolve(engine_->isRunning());
}

void VarneloManager::setFoleyClicks(bool enabled) {
    engine_->setClicksEnabled(enabled);
}

void VarneloManager::setSoundPreset(std::int64_t preset) {
    platform::logLine("[VarneloManager] setSoundPreset called with: " + std::to_string(preset));
    engine_->setSoundPreset(preset);
}

void VarneloManager::setFoleyPreset(std::int64_t preset) {
    engine_->setClickPreset(preset);
}

void VarneloManager::setMusicVolume(double level) {
    platform::logLine("[VarneloManager] setMusicVolume called with: " +
                      host::Value(level).describe());
    engine_->setMusicVolume(level);
}

void VarneloManager::setClickVolume(double level) {
    platform::logLine("[VarneloManager] setClickVolume called with: " +
                      host::Value(level).describe());
    engine_->setClickVolume(level);
}

void VarneloManager::startEngine(const PromiseReply& reply) {
    const StartResult result = engine_->start();
    switch (result.outcome) {
        case StartResult::Outcome::started:
        case StartResult::Outcome::alreadyRunning:
            reply.resolve(true);
            return;
        case StartResult::Outcome::noKeyboardAccess:
            reply.reject("no_permission", std::string(kNoPermissionMessage), nullptr);
            return;
        case StartResult::Outcome::outputFailed:
            reply.reject("engine_start_failed",
                         "Failed to start engine: " + result.error->localizedDescription(),
                         result.error);
            return;
    }
}

void VarneloManager::stopEngine() {
    engine_->stop();
}

void VarneloManager::checkAccessibility(host::Promise promise) {
    checkAccessibility(replyThrough(std::move(promise)));
}

void VarneloManager::getEngineStatus(host::Promise promise) {
    getEngineStatus(replyThrough(std::move(promise)));
}

void VarneloManager::startEngine(host::Promise promise) {
    startEngine(replyThrough(std::move(promise)));
}

// ---- The host's side ----

std::vector<std::string> VarneloManager::supportedEvents() const {
    return {std::string(kStatusEventName)};
}

void VarneloManager::startObserving() {
    // The engine may outlive the module by its last queued step: it holds
    // the module only weakly, and a status told meanwhile goes nowhere.
    engine_->setStatusListener(
        [weak = std::weak_ptr<VarneloManager>(std::static_pointer_cast<VarneloManager>(
             weak_from_this().lock()))](const StatusUpdate& status) {
            if (auto self = weak.lock()) self->sendStatus(status);
        });
}

void VarneloManager::stopObserving() {
    engine_->setStatusListener({});
}

void VarneloManager::invalidate() {
    engine_->stop();
}

void VarneloManager::sendStatus(const StatusUpdate& status) {
    if (deliver_) {
        deliver_(kStatusEventName, statusEventBody(status));
        return;
    }
    sendEvent(std::string(kStatusEventName), statusEventBody(status));
}

// Known to the script as "VarneloManager", made and set up on the main thread.
const host::ModuleRegistration<VarneloManager> registration{"VarneloManager",
                                                            host::MainThreadSetup::required};

}  // namespace varnelo::engine
