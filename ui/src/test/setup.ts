// Runs before every unit-test file: page-wide stores that live in modules start each test empty.
import { afterEach } from "vitest";
import { resetInstallJobs } from "../stores/installJobs";

afterEach(() => resetInstallJobs());
