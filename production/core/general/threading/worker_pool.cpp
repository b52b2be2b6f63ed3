#include "core/general/threading/worker_pool.hpp"

#include <stdexcept>
#include <utility>

#include "core/general/exception.hpp"

namespace {

job_error_t const no_error{};

} // namespace

// ---- Worker ----

Worker::~Worker() {
    if (!thread_started_) return;
    boost::unique_lock<boost::mutex> lock(state_lock_);
    if (action_ == STOPPED) return;
    // The pool joins every thread before its workers go, so a running loop here is a broken invariant. A
    // destructor cannot throw: the error is reported, and the thread is still stopped and joined so that
    // it never outlives its worker.
    try {
        VMK_RAISE(ERR_FATAL, "Worker destructed while running.");
    } catch (Exception const&) {
    }
    action_ = QUIT;
    wake_.notify_all();
    lock.unlock();
    if (thread_.joinable()) thread_.join();
}

int Worker::get_action() const {
    boost::lock_guard<boost::mutex> lock(state_lock_);
    return action_;
}

job_error_t Worker::get_error() const {
    boost::lock_guard<boost::mutex> lock(error_lock_);
    return error_;
}

void Worker::start(int index, Worker_Pool* pool) {
    index_ = index;
    pool_ = pool;
    {
        boost::lock_guard<boost::mutex> lock(state_lock_);
        action_ = IDLE;
    }
    thread_ = boost::thread(&Worker::do_work, this);
    thread_started_ = true;
}

void Worker::store_error(job_error_t error) {
    boost::lock_guard<boost::mutex> lock(error_lock_);
    error_ = std::move(error);
}

void Worker::do_work() {
    boost::unique_lock<boost::mutex> lock(state_lock_);
    for (;;) {
        switch (action_) {
        case IDLE:
            idle_.notify_all();
            wake_.wait(lock);
            break;
        case RUN: {
            Abstract_Job_Runner* const runner = runner_;
            lock.unlock();
            run_single_job(runner);
            lock.lock();
            break;
        }
        case LEAVE_RUNNER:
            action_ = IDLE;
            idle_.notify_all();
            break;
        case QUIT:
            action_ = STOPPED;
            return;
        default:
            // A fatal error must not leave the thread (that would end the process): it is stored like a
            // job's error and reaches the owner through rethrow, and the worker stays usable.
            try {
                VMK_RAISE(ERR_FATAL, "Invalid action in worker job loop.");
            } catch (Exception const& e) {
                lock.unlock();
                store_error({job_error_t::LIBRARY_EXCEPTION, e.what(), e.code()});
                lock.lock();
            }
            runner_ = nullptr;
            action_ = IDLE;
            break;
        }
    }
}

void Worker::run_single_job(Abstract_Job_Runner* runner) {
    bool more = false;
    bool failed = true;
    try {
        if (runner == nullptr) VMK_RAISE(ERR_FATAL, "Worker asked to run job in null runner.");
        more = runner->run_next_job(index_);
        failed = false;
    } catch (Exception const& e) {
        store_error({job_error_t::LIBRARY_EXCEPTION, e.what(), e.code()});
    } catch (std::exception const& e) {
        store_error({job_error_t::STANDARD_EXCEPTION, e.what(), 1});
    } catch (...) {
        try {
            VMK_RAISE(ERR_FATAL, "Caught unkown exception in worker.");
        } catch (Exception const& e) {
            store_error({job_error_t::LIBRARY_EXCEPTION, e.what(), e.code()});
        }
    }
    if (more) return;
    // The runner outlives this call: its owner waits for this worker to be idle before it lets it go.
    if (runner != nullptr) pool_->leave_runner(runner, failed);
    boost::lock_guard<boost::mutex> lock(state_lock_);
    action_ = IDLE;
    runner_ = nullptr;
}

// ---- Worker_Pool ----

Worker_Pool::Worker_Pool(int n) : workers_(n) {}

boost::shared_ptr<Worker_Pool> Worker_Pool::create(int n) {
    if (n < 1) VMK_RAISE(ERR_UNSUPPORTED_USE, "A worker pool needs at least one worker.");
    boost::shared_ptr<Worker_Pool> pool(new Worker_Pool(n));
    for (int i = 0; i < n; ++i)
        pool->workers_[i].start(i, pool.get());
    return pool;
}

Worker_Pool::~Worker_Pool() {
    for (Worker& w : workers_) {
        {
            boost::lock_guard<boost::mutex> lock(w.state_lock_);
            w.action_ = Worker::QUIT;
            w.wake_.notify_all();
        }
        if (w.thread_.joinable()) w.thread_.join();
    }
}

void Worker_Pool::add_job_runner(Abstract_Job_Runner* runner) {
    boost::unique_lock<boost::mutex> pool_lock(pool_lock_);
    while (current_runner_ != nullptr)
        runner_free_.wait(pool_lock);
    current_runner_ = runner;
    runner_failed_ = false;
    workers_on_runner_ = workers_.size();
    for (Worker& w : workers_) {
        boost::lock_guard<boost::mutex> lock(w.state_lock_);
        w.runner_ = runner;
        w.action_ = Worker::RUN;
        w.wake_.notify_all();
    }
}

void Worker_Pool::wait_until_idle() {
    boost::unique_lock<boost::mutex> pool_lock(pool_lock_);
    for (Worker& w : workers_) {
        boost::unique_lock<boost::mutex> lock(w.state_lock_);
        while (w.action_ != Worker::IDLE)
            w.idle_.wait(lock);
    }
    if (current_runner_ != nullptr) {
        // Every caller has marked the runner finished already, so this returns at once.
        current_runner_->finish();
        current_runner_ = nullptr;
    }
    runner_free_.notify_one();
}

void Worker_Pool::leave_runner(Abstract_Job_Runner* runner, bool failed) {
    if (failed) runner_failed_ = true;
    if (workers_on_runner_.fetch_sub(1) == 1 && runner_failed_) runner->close_jobs();
}

void Worker_Pool::discard_errors() {
    for (Worker& w : workers_)
        w.store_error(no_error);
}

void Worker_Pool::rethrow() {
    job_error_t error;
    for (Worker& w : workers_) {
        error = w.get_error();
        if (error.kind != job_error_t::NO_ERROR) break;
    }
    if (error.kind == job_error_t::NO_ERROR) return;

    Abstract_Job_Runner* runner;
    {
        boost::lock_guard<boost::mutex> pool_lock(pool_lock_);
        runner = current_runner_;
    }
    // An unfinished runner's finish closes its jobs, waits for the workers and comes back here, throwing
    // the first error then stored.
    if (runner != nullptr) runner->finish();

    for (Worker& w : workers_) {
        {
            boost::unique_lock<boost::mutex> lock(w.state_lock_);
            w.action_ = Worker::LEAVE_RUNNER;
            w.wake_.notify_all();
            while (w.action_ != Worker::IDLE)
                w.idle_.wait(lock);
        }
        w.store_error(no_error);
    }
    wait_until_idle();

    switch (error.kind) {
    case job_error_t::LIBRARY_EXCEPTION:
        throw Exception(error.code, "m_code", "rethrow", __FILE__, __LINE__, error.text.c_str());
    case job_error_t::STANDARD_EXCEPTION:
    default:
        throw std::runtime_error(error.text);
    }
}

// ---- Abstract_Job_Runner ----

Abstract_Job_Runner::Abstract_Job_Runner(boost::shared_ptr<Worker_Pool> pool) : pool_(std::move(pool)) {}

Abstract_Job_Runner::~Abstract_Job_Runner() {
    // A runner that never started is not current and has nothing to wait for; waiting would hold up
    // another runner's owner.
    if (started_ && !finished_) {
        // Marked first: waiting finishes the current runner, and this one can no longer close its jobs.
        finished_ = true;
        pool_->wait_until_idle();
    }
}

void Abstract_Job_Runner::start() {
    if (!started_) pool_->add_job_runner(this);
    started_ = true;
    pool_->rethrow();
}

void Abstract_Job_Runner::finish() {
    if (finished_) return;
    finished_ = true;
    close_jobs();
    pool_->wait_until_idle();
    pool_->rethrow();
}

void Abstract_Job_Runner::finish_in_destructor() {
    if (!started_ || finished_) return;
    finished_ = true;
    close_jobs();
    pool_->wait_until_idle();
    pool_->discard_errors();
}
