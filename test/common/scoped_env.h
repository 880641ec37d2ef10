#ifndef QRV_TEST_COMMON_SCOPED_ENV_H_
#define QRV_TEST_COMMON_SCOPED_ENV_H_

#include <stdlib.h>

#include <string>
#include <vector>

/* Sets environment variables for one test and removes them after. */
class scoped_env {
public:
    ~scoped_env()
    {
        for (const std::string &name : m_names) {
            unsetenv(name.c_str());
        }
    }
    void set(const char *name, const char *value)
    {
        setenv(name, value, 1);
        m_names.push_back(name);
    }

private:
    std::vector<std::string> m_names;
};

#endif
