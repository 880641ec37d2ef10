/* Environment variables set for one test (or one case of a table): each gets
 * back the value it had before, or is removed if it had none, when the
 * object goes. */
#ifndef QRV_TEST_COMMON_SCOPED_ENV_H_
#define QRV_TEST_COMMON_SCOPED_ENV_H_

#include <stdlib.h>

#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qrv_test {

class ScopedEnv {
public:
    ScopedEnv() = default;
    ScopedEnv(std::initializer_list<std::pair<const char *, const char *>> vars)
    {
        for (const auto &v : vars) {
            set(v.first, v.second);
        }
    }
    ScopedEnv(const ScopedEnv &)            = delete;
    ScopedEnv &operator=(const ScopedEnv &) = delete;

    /* Undone in reverse order, so a variable set twice ends as it began. */
    ~ScopedEnv()
    {
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
            if (it->second) {
                setenv(it->first.c_str(), it->second->c_str(), 1);
            } else {
                unsetenv(it->first.c_str());
            }
        }
    }

    void set(const char *name, const char *value)
    {
        save(name);
        setenv(name, value, 1);
    }
    void unset(const char *name)
    {
        save(name);
        unsetenv(name);
    }

private:
    void save(const char *name)
    {
        const char *old = getenv(name);
        saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    }

    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

} // namespace qrv_test

/* The helper's older name, for tests written before it moved here. */
using scoped_env = qrv_test::ScopedEnv;

#endif
