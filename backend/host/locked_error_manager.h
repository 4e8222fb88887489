/*
 * Wraps a shared error manager so that every call, reads included, runs under one mutex, one
 * caller at a time. Each method forwards to the inner manager unchanged and returns its result.
 */
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "error/error_manager.h"

// Serialises every call on an error manager that several connections share, whatever
// the number of I/O threads: the manager itself has no lock.
class LockedErrorManager : public ErrorManagerInterface {
public:
    explicit LockedErrorManager(std::shared_ptr<ErrorManagerInterface> inner) : inner_(std::move(inner)) {}

    void updateError(const MivoErrors::Code& code) override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        inner_->updateError(code);
    }
    void clearError() override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        inner_->clearError();
    }
    MivoErrors::Code getErrorCode() const override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return inner_->getErrorCode();
    }
    bool isErrorFree() const override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return inner_->isErrorFree();
    }
    std::string getErrorMsg() override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return inner_->getErrorMsg();
    }
    // Code and message are read under a single lock, so they describe the same error even if
    // another thread updates it at that moment.
    bool getErrorSnapshot(MivoErrors::Code& code, std::string& message) override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return inner_->getErrorSnapshot(code, message);
    }

private:
    // It is mutable so that the const getters can lock it too.
    mutable std::mutex mutex_;
    std::shared_ptr<ErrorManagerInterface> inner_;
};
