"""The making and checking of toohot's releases: one command a job.

    python3 -m toohot_release COMMAND ...   (with release/ on the path)

release/run and release/check are its launchers; CMake runs the record and
the notices of a build, and cpack the normalisation of its packages.
"""
