#include "remote_desktop_core/runtime/blocking.hpp"

#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>

namespace remote_desktop_core::runtime::detail {

asio::execution_context::id BlockingPool::id;

BlockingPool::BlockingPool(asio::execution_context& context, std::size_t threads)
    : service(context), pool_(threads) {}

void BlockingPool::join() {
  pool_.join();
}

void BlockingPool::shutdown() {
  pool_.stop();
  pool_.join();
}

asio::any_io_executor blocking_executor_for(const asio::any_io_executor& executor) {
  return asio::use_service<BlockingPool>(asio::query(executor, asio::execution::context))
      .executor();
}

}  // namespace remote_desktop_core::runtime::detail
