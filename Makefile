# For those who have make: each target runs the front door, ./suite (the README is the guide).
.PHONY: all build test demo bench clean

all: build

build:
	./scripts/bootstrap.sh
	cmake -S . -B $${BUILD_DIR:-build} -DCMAKE_BUILD_TYPE=Debug -DSANITIZE=ON -DBUILD_BENCH=OFF
	cmake --build $${BUILD_DIR:-build} -j $${JOBS:-$$(nproc)}

test demo bench clean:
	./suite $@
