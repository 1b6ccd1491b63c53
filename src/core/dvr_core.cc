// The core object; filled in below.
