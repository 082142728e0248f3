"""The tests of the release tooling: each check proved by the fault it
catches, on small artefacts that the tests make."""
