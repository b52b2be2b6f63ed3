#include "ParallelJob.hpp"

#include "acquisition/platform.hpp"
#include "applog/logger.hpp"
#include "applog/module.hpp"

#include <boost/exception/diagnostic_information.hpp>
#include <boost/exception/exception.hpp>

#include <stdexcept>

namespace Logic {

using applog::log_level;

parallel_job::parallel_job(unsigned worker_count, char const* name) : m_worker_count(worker_count) {
    try {
        for (std::uint32_t i = 0; i < m_worker_count; ++i)
            m_workers.create_thread(thread_method_fn(*this, name + std::to_string(i), i));
    } catch (...) {
        stop();
        m_workers.join_all();
        throw;
    }
}

parallel_job::~parallel_job() {
    stop();
    {
        boost::this_thread::disable_interruption no_interruption;
        boostx::mutex<parallel_job>::scoped_lock lock(m_mutex);
        while (m_callers > 0)
            m_condition.wait(lock);
    }
    m_workers.join_all();
    m_job.reset();
}

void parallel_job::stop() {
    if (m_stop) return;
    m_workers.interrupt_all();
    boost::this_thread::yield();
    boostx::mutex<parallel_job>::scoped_lock lock(m_mutex);
    m_stop = true;
    m_condition.notify_all();
}

void parallel_job::thread_method_fn::operator()() {
    applog::module_guard guard(applog::module(thread_name_, applog::module::thread), log_level::info);
    platform::set_lower_thread_priority();
    try {
        job_.worker_loop(index_);
    } catch (boost::thread_interrupted const&) {
        APPLOG(log_level::info) << "parallel_job: thread interrupted";
    }
}

void parallel_job::worker_loop(std::uint32_t index) {
    std::uint32_t last_serial = 0;
    for (;;) {
        boost::this_thread::yield();
        boost::shared_ptr<handler_base> job;
        {
            boostx::mutex<parallel_job>::scoped_lock lock(m_mutex);
            if (last_serial == m_serial || !m_job) {
                APPLOG(log_level::debug) << "parallel_job: wait for job";
                do {
                    m_condition.wait(lock);
                    if (m_stop) {
                        APPLOG(log_level::warning) << "parallel_job: missed interrupt";
                        return;
                    }
                } while (!m_job || m_serial == last_serial);
            }
            job = m_job;
            last_serial = m_started = m_serial;
        }
        APPLOG(log_level::debug) << "parallel_job: job strand running " << last_serial;
        std::exception_ptr failure;
        try {
            (*job)(index);
        } catch (boost::exception const& e) {
            APPLOG(log_level::error) << "parallel_job exception: " << boost::diagnostic_information(e);
            failure = std::current_exception();
        } catch (std::exception const& e) {
            APPLOG(log_level::error) << "parallel_job exception: " << e.what();
            failure = std::current_exception();
        }
        APPLOG(log_level::debug) << "parallel_job: job strand done";
        boostx::mutex<parallel_job>::scoped_lock lock(m_mutex);
        // The worker lets go of the failure and of the job under the lock, so that the caller alone
        // touches the exception from here on.
        if (failure && !job->failure_) job->failure_ = std::move(failure);
        failure = nullptr;
        job.reset();
        m_condition.notify_all();
    }
}

void parallel_job::run(boost::shared_ptr<handler_base> job) {
    boostx::mutex<parallel_job>::scoped_lock lock(m_mutex);
    // Counts this caller while it holds or waits for the lock; it leaves under the lock.
    struct caller_count {
        parallel_job& runner;
        explicit caller_count(parallel_job& r) : runner(r) { ++runner.m_callers; }
        ~caller_count() {
            if (--runner.m_callers == 0 && runner.m_stop) runner.m_condition.notify_all();
        }
        caller_count(caller_count const&) = delete;
        caller_count& operator=(caller_count const&) = delete;
    } const counted(*this);
    if (m_job) {
        APPLOG(log_level::debug) << "parallel_job: wait for previous job";
        do {
            m_condition.wait(lock);
            if (m_stop) throw std::runtime_error("parallel_job shutdown");
        } while (m_job);
    }
    ++m_serial;
    APPLOG(log_level::debug) << "parallel_job: job start " << m_serial;
    // The current-job member is the runner's only reference, so a use count of 1 means no worker holds it.
    m_job = std::move(job);
    m_condition.notify_all();
    // The stop flag is tested before the end of the job after every wake-up: a stop interrupts the
    // workers first, and a job left at an interruption point has dropped its copy without having run.
    for (;;) {
        if (m_stop) throw std::runtime_error("parallel_job shutdown");
        m_condition.wait(lock);
        if (m_stop) throw std::runtime_error("parallel_job shutdown");
        if (m_job.use_count() == 1 && m_started == m_serial) {
            APPLOG(log_level::debug) << "parallel_job: job done";
            boost::shared_ptr<handler_base> const done = std::move(m_job);
            m_condition.notify_all();
            if (done->failure_) std::rethrow_exception(done->failure_);
            return;
        }
    }
}

} // namespace Logic
