// Small RAII guards shared by the units of the library and the programs.
// Internal: not part of the C-like interface.
#pragma once

#include <dirent.h>
#include <errno.h>
#include <signal.h>
#include <unistd.h>

#include "utils.h"  // interrupt_hold

namespace qn {

// A move-only owner of a descriptor. Closing never clobbers errno.
class Fd {
public:
	Fd() = default;
	explicit Fd(int fd) : fd_(fd) {}
	Fd(const Fd &) = delete;
	Fd &operator=(const Fd &) = delete;
	Fd(Fd &&o) noexcept : fd_(o.release()) {}
	Fd &operator=(Fd &&o) noexcept
	{
		if (this != &o) reset(o.release());
		return *this;
	}
	~Fd() { reset(); }

	int get() const { return fd_; }
	bool ok() const { return fd_ >= 0; }
	explicit operator bool() const { return ok(); }
	int release()
	{
		int fd = fd_;
		fd_ = -1;
		return fd;
	}
	void reset(int fd = -1)
	{
		if (fd_ >= 0) {
			int saved = errno;
			::close(fd_);
			errno = saved;
		}
		fd_ = fd;
	}

private:
	int fd_ = -1;
};

// Owner of an open directory stream.
class Dir {
public:
	explicit Dir(DIR *d) : d_(d) {}
	Dir(const Dir &) = delete;
	Dir &operator=(const Dir &) = delete;
	~Dir()
	{
		if (d_) {
			int saved = errno;
			::closedir(d_);
			errno = saved;
		}
	}
	DIR *get() const { return d_; }
	explicit operator bool() const { return d_ != nullptr; }

private:
	DIR *d_;
};

// errno saved at construction and put back at destruction.
class SaveErrno {
public:
	SaveErrno() : e_(errno) {}
	~SaveErrno() { errno = e_; }
	SaveErrno(const SaveErrno &) = delete;
	SaveErrno &operator=(const SaveErrno &) = delete;

private:
	int e_;
};

// SIGINT, SIGTERM and SIGHUP held back on this thread for a scope (what
// must not be cut in two by an interrupt: a move and its mark, a commit):
// one that comes meanwhile is handled when the scope ends. A signal held
// before the scope stays held after it. also, when not 0, is held with
// them (the installer's SIGPIPE, which its clean-up handler takes too).
class HeldInterrupts {
public:
	explicit HeldInterrupts(int also = 0) { interrupt_hold(&before_, also); }
	~HeldInterrupts() { interrupt_release(&before_); }
	HeldInterrupts(const HeldInterrupts &) = delete;
	HeldInterrupts &operator=(const HeldInterrupts &) = delete;

private:
	sigset_t before_;
};

}  // namespace qn
